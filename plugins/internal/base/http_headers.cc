/*
 * Headers live in one ordered list that is scanned from the front, so repeated names keep their
 * insertion order.
 */
#include "plugins/internal/base/http_headers.h"

#include "plugins/internal/base/http_syntax.h"

namespace base {

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!SameHeaderName(it->first, name)) {
      ++it;
    } else if (!placed) {
      // Overwriting in place keeps the header's position: setting A to 9 in A:1, B:2, A:3 leaves
      // A:9, B:2.
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      // erase returns the next entry, so advancing here as well would skip one.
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
  // A header stored with an empty value reads the same; Has tells them apart.
  return std::string();
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (SameHeaderName(entry.first, name)) return true;
  }
  return false;
}

}  // namespace base
