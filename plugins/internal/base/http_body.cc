#include "plugins/internal/base/http_body.h"

#include <algorithm>
#include <utility>

#include "plugins/internal/base/http_transfer.h"

namespace base {

HttpBody::HttpBody() = default;
HttpBody::HttpBody(std::unique_ptr<http_internal::Transfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpBody::HttpBody(HttpBody&& other) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    Close();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
HttpBody::~HttpBody() = default;

Result<std::string_view> HttpBody::Next() {
  if (transfer_ == nullptr) return std::string_view();
  return transfer_->Next();
}

std::optional<std::size_t> HttpBody::Length() const {
  if (transfer_ == nullptr) return 0;
  return transfer_->Length();
}

namespace {

// Below this a body's room doubles as it fills; beyond it the room becomes
// the whole limit at once, so that a large body never holds an old copy
// beside the one that replaces it, nor leaves freed copies behind in the
// heap. Room that is reserved but not yet written costs no memory.
constexpr std::size_t kDoublingRoom = std::size_t{256} << 10;

// Gives `out` room for exactly `room` bytes. std::string's own growth may
// double past what is asked, and past the limit.
void GiveRoom(std::string& out, std::size_t room) {
  std::string bigger;
  bigger.reserve(room);
  bigger.append(out);
  out.swap(bigger);
}

}  // namespace

Result<bool> HttpBody::ReadUpTo(std::size_t limit, std::string& out) {
  out.clear();
  // The announced length, never beyond the limit, is the room from the
  // start: one allocation instead of doubling.
  if (std::optional<std::size_t> length = Length(); length && *length > out.capacity()) {
    GiveRoom(out, std::min(*length, limit));
  }
  for (;;) {
    Result<std::string_view> piece = Next();
    if (!piece) return Fail(std::move(piece).error());
    if (piece->empty()) return false;
    const std::size_t take = std::min(piece->size(), limit - out.size());
    if (out.size() + take > out.capacity()) {
      std::size_t room = std::max(out.size() + take, 2 * out.capacity());
      if (room > kDoublingRoom) room = limit;
      GiveRoom(out, std::min(room, limit));
    }
    out.append(piece->substr(0, take));
    if (take < piece->size()) {
      Close();
      return true;
    }
  }
}

void HttpBody::Close() { transfer_.reset(); }

}  // namespace base
