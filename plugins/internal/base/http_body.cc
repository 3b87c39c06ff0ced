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

Result<bool> HttpBody::ReadUpTo(std::size_t limit, std::string& out) {
  out.clear();
  // One allocation of the announced length (never beyond the limit) instead
  // of doubling: a body of 8 MiB would otherwise hold up to 16 MiB and copy
  // itself on the way.
  if (std::optional<std::size_t> length = Length(); length && *length > out.capacity()) {
    out.reserve(std::min(*length, limit));
  }
  for (;;) {
    Result<std::string_view> piece = Next();
    if (!piece) return Fail(std::move(piece).error());
    if (piece->empty()) return false;
    const std::size_t room = limit - out.size();
    if (piece->size() > room) {
      out.append(piece->data(), room);
      Close();
      return true;
    }
    out.append(*piece);
  }
}

void HttpBody::Close() { transfer_.reset(); }

}  // namespace base
