// How host request URLs are put together from the base URL and the camera id.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/base/error.h"

namespace exporter {

// The base URL, every trailing "/" removed, in the parts host requests use.
struct BaseURLParts {
  // Scheme (lower case), ":" and, when the URL has one, "//" and the
  // authority as written (user information, host, port).
  std::string origin;
  std::string path;  // as written, percent-escapes kept, trailing "/" removed
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
};

// Parses `baseURL` (every trailing "/" removed first) as an RFC 3986 URL.
// Failure: "parse tesk_base_url: %w".
[[nodiscard]] base::Result<BaseURLParts> ParseBaseURL(std::string_view baseURL);

// `text` as exactly one path segment: every byte other than letters, digits,
// "-", ".", "_" and "~" becomes %XX (upper-case hex). A text of "." or ".."
// has its dots escaped as well, so the segment is never a dot segment.
std::string EscapePathSegment(std::string_view text);

// "/api/plugin/detections/" followed by the escaped camera id: the camera's
// page path, and the start of each of its snapshot paths on the wire.
std::string CameraDetectionsPath(std::string_view cameraID);

}  // namespace exporter
