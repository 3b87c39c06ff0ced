#include "plugins/internal/base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), std::move(cause));
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lower-case first letter, as messages read "step: cause".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

}  // namespace base
