// Error values: a message plus an optional attached cause.
//
// Errors are returned, never thrown. Wrap() puts a step name in front of a
// cause ("fetch detections: <cause>") and keeps the cause, so a caller can ask
// whether a cancellation or a time-out is somewhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// What an error ultimately is, for callers that must tell these apart.
enum class ErrorKind {
  kOther,
  kCancelled,         // the caller's stop fired
  kDeadlineExceeded,  // the caller's deadline or the client's time limit passed
};

class [[nodiscard]] Error {
 public:
  // A plain error that carries no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);
  // An error with its own text that keeps `cause` attached.
  Error(std::string message, Error cause);

  // "context: <cause message>", with the cause attached.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  // The attached cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error in its cause chain is of `kind`.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The operating system's text for errno value `err` ("no such file or directory").
Error ErrnoError(int err);

}  // namespace base
