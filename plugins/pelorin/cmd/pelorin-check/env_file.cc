/*
 * Parses the text in one pass, cutting a line at a time off the front of a view and copying
 * accepted names and values into the result. The first malformed line ends the parse, and the
 * entries read so far are dropped. Repeated names are all kept, so the caller decides which one
 * wins.
 */
#include "plugins/pelorin/cmd/pelorin-check/env_file.h"

namespace pelorin_check {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

base::Result<EnvEntries> ParseEnvFile(std::string_view text) {
  EnvEntries entries;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed must empty the text here: npos + 1 wraps to 0, and the loop
    // would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = SkipBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.starts_with("export ")) line = SkipBlanks(line.substr(7));

    const std::size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    bool valid = equals != std::string_view::npos && !name.empty() && IsNameStart(name.front());
    for (char c : name) valid = valid && IsNameChar(c);
    if (!valid) return base::Fail("line " + std::to_string(number) + ": not NAME=value");

    std::string_view value = line.substr(equals + 1);
    // The length test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    entries.emplace_back(std::string(name), std::string(value));
  }
  return entries;
}

}  // namespace pelorin_check
