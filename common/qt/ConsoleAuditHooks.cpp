#include "qt/ConsoleAuditHooks.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "audit/AuditCommand.h"
#include "audit/AuditReport.h"
#include "audit/AuditStore.h"
#include "store/PostgresLocation.h"

namespace tarn {
namespace {

// The store the hooks read through, opened at the first read. The
// console's thread only.
class TrailReader {
 public:
  explicit TrailReader(std::string location) : location_(std::move(location)) {}

  // Calls `read` with the store; null when the SQLite file is not there yet
  // (reading makes none). A store that failed is opened again next time.
  template <class Read>
  void With(const Read& read) {
    if (!store_ && !IsPostgresLocation(location_) && !std::filesystem::exists(location_)) return read(nullptr);
    try {
      if (!store_) store_ = OpenAuditStore(location_);
      read(store_.get());
    } catch (const AuditStoreError&) {
      store_.reset();
      throw;
    }
  }

 private:
  const std::string location_;
  std::unique_ptr<AuditStore> store_;
};

AuditFilter ReadFilter(std::vector<std::string> args, bool sessions) {
  if (sessions) args.insert(args.begin(), "sessions");  // as "audit sessions" reads them
  std::string problem;
  const std::optional<AuditFilter> filter = ReadAuditFilter(args, problem);
  if (!filter) throw ConsoleRequestError("조건을 읽을 수 없습니다: " + problem);
  return *filter;
}

// A moment as the page shows it: local time to the second
// ("2027-01-05 14:00:07"); the CSV keeps every digit.
std::string Moment(std::int64_t time_us) {
  std::string text = FormatAuditTime(time_us).substr(0, 19);
  if (text.size() > 10) text[10] = ' ';
  return text;
}

std::string Source(const AuditEvent& event) {
  if (event.address.empty() || event.port == 0) return event.address;
  const bool v6 = event.address.find(':') != std::string::npos;
  return (v6 ? "[" + event.address + "]" : event.address) + ":" + std::to_string(event.port);
}

ConsoleAuditPage EventPage(AuditStore* store, const ConsoleAuditAsk& ask) {
  AuditFilter filter = ReadFilter(ask.filter, false);
  if (!ask.after.empty()) {
    // "TIME.ID" of the last row of the page before.
    const std::size_t dot = ask.after.find('.');
    try {
      filter.before = std::make_pair(std::stoll(ask.after.substr(0, dot)), std::stoll(ask.after.substr(dot + 1)));
    } catch (const std::exception&) {
      throw ConsoleRequestError("쪽 위치를 읽을 수 없습니다.");
    }
  }
  filter.newest_first = true;
  filter.limit = ask.count + 1;  // one more says whether a next page exists
  ConsoleAuditPage page;
  page.columns = {"시각", "종류", "방", "주소", "로그인 ID", "행위자", "내용"};
  if (!store) return page;
  std::vector<AuditRow> rows;
  store->Query(filter, [&rows](const AuditRow& row) {
    rows.push_back(row);
    return true;
  });
  if (rows.size() > ask.count) {
    rows.resize(ask.count);
    page.next = std::to_string(rows.back().event.time_us) + "." + std::to_string(rows.back().id);
  }
  for (const AuditRow& row : rows) {
    const AuditEvent& e = row.event;
    page.rows.push_back({Moment(e.time_us), AuditKindName(e.kind), e.room ? std::to_string(e.room) : "",
                         Source(e), e.login_id, e.actor, e.detail});
  }
  return page;
}

ConsoleAuditPage SessionPage(AuditStore* store, const ConsoleAuditAsk& ask) {
  const AuditFilter filter = ReadFilter(ask.filter, true);
  std::size_t offset = 0;
  if (!ask.after.empty()) {
    try {
      offset = std::stoul(ask.after);
    } catch (const std::exception&) {
      throw ConsoleRequestError("쪽 위치를 읽을 수 없습니다.");
    }
  }
  ConsoleAuditPage page;
  page.columns = {"방", "인스턴스", "호스트", "뷰어", "시작", "끝", "시간", "바이트", "파일", "최대 뷰어"};
  if (!store) return page;
  bool reached = false;
  const std::vector<AuditSession> sessions = FindSessions(*store, filter, kConsoleSessionEvents, &reached);
  // Newest first.
  for (std::size_t i = offset; i < sessions.size() && page.rows.size() < ask.count; ++i) {
    const AuditSession& session = sessions[sessions.size() - 1 - i];
    std::vector<std::string> cells = SessionCells(session);
    // The viewers' times to the second as well.
    static const std::regex kTime(R"((\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)\.\d+(Z|[+-]\d\d:\d\d))");
    cells[3] = std::regex_replace(cells[3], kTime, "$1 $2");
    cells[4] = session.start_us ? Moment(session.start_us) : "";
    cells[5] = session.end_us ? Moment(session.end_us) : "";
    page.rows.push_back(std::move(cells));
  }
  if (offset + page.rows.size() < sessions.size()) page.next = std::to_string(offset + page.rows.size());
  if (reached) {
    page.note = "방 사건 가운데 최근 " + std::to_string(kConsoleSessionEvents) +
                "건으로 만든 세션입니다. 더 오래된 세션은 기간(끝)을 좁혀 보세요.";
  }
  return page;
}

std::string Csv(AuditStore* store, const std::vector<std::string>& args, std::size_t most_rows, bool& cut) {
  AuditFilter filter = ReadFilter(args, false);
  filter.limit = most_rows + 1;
  std::ostringstream out;
  EventWriter writer(out, AuditFormat::kCsv);
  std::size_t written = 0;
  cut = false;
  if (store) {
    store->Query(filter, [&](const AuditRow& row) {
      if (written == most_rows) {
        cut = true;
        return false;
      }
      writer.Write(row);
      ++written;
      return true;
    });
  }
  writer.Flush();
  return out.str();
}

std::uint64_t Sum(const AuditStats::PerKind& counters) {
  std::uint64_t sum = 0;
  for (const auto& counter : counters) sum += counter.load();
  return sum;
}

ConsoleTexts HealthTexts(const AuditTrail* trail) {
  if (!trail) return {{"감사 기록", "꺼짐"}};
  const AuditStats& stats = trail->stats();
  const std::string& where = trail->location();
  return {
      {"감사 기록", "켜짐: " + (IsPostgresLocation(where) ? std::string("PostgreSQL") : where)},
      {"감사 저장소", stats.database_ok.load() ? "정상" : "닿지 않음 (사건은 보관 중)"},
      {"감사 대기", std::to_string(trail->queued()) + "건, 지연 " + std::to_string(stats.lag_us.load() / 1000) + " ms"},
      {"감사 버림", std::to_string(Sum(stats.dropped)) + "건"},
      {"감사 보관", std::to_string(stats.spool_events.load()) + "건, " + std::to_string(stats.spool_bytes.load()) +
                        " B"},
  };
}

}  // namespace

void AddAuditHooks(ConsoleHooks& hooks, const AuditTrail* trail) {
  hooks.status = [live = std::move(hooks.status), trail] {
    ConsoleTexts texts = live ? live() : ConsoleTexts{};
    const ConsoleTexts health = HealthTexts(trail);
    texts.insert(texts.end(), health.begin(), health.end());
    return texts;
  };
  if (!trail) return;
  auto reader = std::make_shared<TrailReader>(trail->location());
  hooks.audit_page = [reader](const ConsoleAuditAsk& ask) {
    ConsoleAuditPage page;
    reader->With([&](AuditStore* store) { page = ask.sessions ? SessionPage(store, ask) : EventPage(store, ask); });
    return page;
  };
  hooks.audit_csv = [reader](const std::vector<std::string>& filter, std::size_t most_rows, bool& cut) {
    std::string csv;
    reader->With([&](AuditStore* store) { csv = Csv(store, filter, most_rows, cut); });
    return csv;
  };
}

}  // namespace tarn
