// The syntax of HTTP/1.1 messages as the client writes and reads them: the
// rules for tokens, field values, header names, status lines and lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A token (methods, header field names): one or more of the letters,
// digits and !#$%&'*+-.^_`|~.
bool IsHttpToken(std::string_view s);

// A field value that cannot end or split its header line: no control
// characters but tab.
bool IsHttpFieldValue(std::string_view s);

// "content-type" -> "Content-Type": first letter and each letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderName(std::string_view name);

// True when `a` and `b` name the same header: equal without regard to ASCII case.
bool SameHeaderName(std::string_view a, std::string_view b);

// A field value without the optional white space (spaces, tabs) around it.
std::string_view TrimFieldValue(std::string_view s);

// A line without its end: the final LF and one CR before it. Any other CR is
// part of the line, where no reader takes it for a line end.
std::string_view WithoutLineEnd(std::string_view line);

// The status code of "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when malformed:
// a version other than "HTTP/" and one or two digits, a code other than three
// digits after one space, or a control character in the reason phrase.
int ParseStatusCode(std::string_view status_line);

// The version of a status line ParseStatusCode accepts: "HTTP/1.1" of
// "HTTP/1.1 200 OK", "HTTP/2" of "HTTP/2 200".
std::string_view StatusLineVersion(std::string_view status_line);

// One member of a Content-Length value: decimal digits that fit a signed
// 64-bit count; nullopt for anything else ("-1", "1e3", 20 digits, "").
std::optional<std::int64_t> ParseContentLength(std::string_view member);

}  // namespace base
