#include "rooms/PeerLog.h"

#include <vector>

#include "limits/SourceKey.h"
#include "wire/CommaText.h"

namespace tarn {

JoinText ReadJoinText(std::string_view text) {
  const std::vector<std::string> items = SplitCommaText(text, 2);  // the room and the role; the rest is unused
  if (items.empty()) throw JoinTextError();
  // "7,1" gives room 7 as host, "x,0" room 1 as viewer, and "7" room 7 with no role. The number is
  // not checked against the room table's range here.
  JoinText join{ReadInteger(items[0]).value_or(1), std::nullopt};
  if (items.size() >= 2) join.is_host = items[1] == "1";
  return join;
}

std::string ConnectLine(const Peer& peer) { return peer.address() + " 접속 성공"; }

std::string DisconnectLine(const Peer& peer) {
  return peer.address() + (peer.ended_by_operator() ? " 접속 종료(운영자)" : " 접속 종료");
}

std::string ErrorLine(const Peer& peer, const std::exception& error) {
  return peer.address() + " 접속 예외:" + error.what();
}

std::string RefusedLine(const RefusedConnections& refused) {
  const std::string count = std::to_string(refused.count) + "건";
  switch (refused.reason) {
    case Refusal::kEvicted:
      return refused.address + " 접속 종료(최대 접속 수 " + std::to_string(refused.limit) +
             ": 로그인·입장 전 연결 정리) " + count;
    case Refusal::kNoThread:
      return refused.address + " 접속 거부(쓰레드 생성 실패) " + count;
    default:
      break;
  }
  if (refused.reason == Refusal::kTooManyFromBlock) {
    return SourceBlock(refused.address) + " 접속 거부(대역당 최대 접속 수 " + std::to_string(refused.limit) + " 초과) " +
           count;
  }
  // Reasons not handled above share this wording; one that is not the per-address limit reads as
  // the overall limit.
  const char* limit = refused.reason == Refusal::kTooManyFromAddress ? "주소당 최대 접속 수 " : "최대 접속 수 ";
  return refused.address + " 접속 거부(" + limit + std::to_string(refused.limit) + " 초과) " + count;
}

}  // namespace tarn
