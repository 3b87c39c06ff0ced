// The body of an HTTP answer, read as it arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"

namespace base {

namespace http_internal {
class Transfer;
}

// Move-only. Reading waits for the next bytes no longer than the request's
// context and the client's overall limit allow; a stop ends a read at once.
// Closing (or destroying) the body ends its transfer without waiting: bytes
// that have already arrived are dropped so that the connection can carry the
// next request, and a body that has not ended by then costs its connection,
// never the caller's time. Must be closed before the client that made it is
// destroyed.
class HttpBody {
 public:
  HttpBody();  // an empty body
  explicit HttpBody(std::unique_ptr<http_internal::Transfer> transfer);
  HttpBody(HttpBody&& other) noexcept;
  HttpBody& operator=(HttpBody&& other) noexcept;
  ~HttpBody();

  // The next bytes of the body, valid until the next call; empty once the
  // body has ended. A body cut short, a stop or a time limit gives an error.
  [[nodiscard]] Result<std::string_view> Next();

  // The length the answer announced (Content-Length), when it did.
  std::optional<std::size_t> Length() const;

  // Replaces `out` with the body's bytes, at most `limit` of them. Gives true
  // when the body went on past `limit`; nothing beyond it is kept, and
  // reading stops there. `out` is never given room beyond `limit` bytes.
  [[nodiscard]] Result<bool> ReadUpTo(std::size_t limit, std::string& out);

  void Close();

 private:
  std::unique_ptr<http_internal::Transfer> transfer_;
};

}  // namespace base
