// HTTP header lists with replace semantics and canonical names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Names are kept in canonical capitalisation ("x-tesk-plugin" becomes
// "X-Tesk-Plugin") and compared without regard to ASCII case.
class HttpHeaders {
 public:
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value under `name`, keeping the earlier ones.
  void Add(std::string_view name, std::string_view value);
  // The first value of `name`, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace base
