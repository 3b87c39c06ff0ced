#include "plugins/internal/base/http_headers.h"

namespace base {
namespace {

// Header names are ASCII tokens; their case rules are ASCII's, not Unicode's.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!SameHeaderName(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  if (!placed) entries_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (SameHeaderName(n, name)) return v;
  }
  return std::string();
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (SameHeaderName(entry.first, name)) return true;
  }
  return false;
}

}  // namespace base
