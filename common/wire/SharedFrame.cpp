#include "wire/SharedFrame.h"

#include <algorithm>
#include <vector>

namespace tarn {

SharedBody::SharedBody(Bytes bytes, std::shared_ptr<const void> keep_alive)
    : keep_alive_(std::move(keep_alive)), bytes_(std::move(bytes)) {
  // The queues charge what they hold; the reader's account lets go of it now
  // and takes it back just before the buffer is freed (see the destructor).
  if (MemoryBudget::Account* account = bytes_.get_allocator().account()) account->Release(bytes_.capacity());
}

SharedBody::~SharedBody() {
  // Freeing the buffer gives its capacity back to the reader's account.
  if (MemoryBudget::Account* account = bytes_.get_allocator().account()) account->Charge(bytes_.capacity());
}

SharedFrame::SharedFrame(const OutFrame& frame) {
  const auto head = frame.head();
  std::copy(head.begin(), head.end(), head_.begin());
  head_size_ = head.size();
  if (!frame.body().empty()) {
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(frame.body().begin(), frame.body().end());
    body_ = {copy->data(), copy->size()};
    owner_ = std::move(copy);
  }
}

SharedFrame::SharedFrame(const OutFrame& frame, Bytes&& body, std::shared_ptr<const void> keep_alive) {
  if (!body.empty()) {
    auto shared = std::make_shared<const SharedBody>(std::move(body), std::move(keep_alive));
    body_ = shared->bytes();
    owner_ = std::move(shared);
  }
  const auto head = frame.head();
  std::copy(head.begin(), head.end(), head_.begin());
  head_size_ = head.size();
}

}  // namespace tarn
