// Checks on the URLs a plugin is configured with.
#pragma once

#include <string_view>

namespace sidecar {

// True when the trimmed text parses as an RFC 3986 URL with a non-empty host
// and the scheme http or https (in any letter case).
bool isHTTPURL(std::string_view raw);

// True when the URL's host, as libcurl reads it, is a loopback address
// (127.0.0.0/8 in any of its spellings, ::1, or ::ffff:127.0.0.0/104) or the
// name localhost or a name under it, with or without a final dot. Any other
// name is not, whatever it resolves to.
bool isLoopbackURL(std::string_view url);

}  // namespace sidecar
