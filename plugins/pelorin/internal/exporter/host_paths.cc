#include "plugins/pelorin/internal/exporter/host_paths.h"

#include <boost/url.hpp>

namespace exporter {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<BaseURLParts> ParseBaseURL(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(TrimTrailingSlashes(baseURL));
  if (!parsed) {
    return base::Fail(
        base::Error::Wrap("parse tesk_base_url", base::Error(parsed.error().message())));
  }
  const boost::urls::url_view& u = *parsed;

  BaseURLParts parts;
  for (char c : u.scheme()) {
    parts.origin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  parts.origin += ':';
  if (u.has_authority()) {
    parts.origin += "//";
    parts.origin += u.encoded_authority();
  }
  parts.path = TrimTrailingSlashes(u.encoded_path());
  // An empty query names no parameter. Boost.URL 1.81 also miscounts the
  // parameters of an empty query before a fragment ("?#") and its iterator
  // then reads past the URL, so such a query is never iterated.
  if (u.has_query() && !u.encoded_query().empty()) {
    boost::urls::encoding_opts form(/*space_as_plus=*/true);
    for (const boost::urls::param& p : u.params(form)) {
      // "a=1&&b=2" holds an empty piece, which names no parameter.
      if (p.key.empty() && !p.has_value) continue;
      parts.query.emplace_back(p.key, p.value);
    }
  }
  return parts;
}

std::string EscapePathSegment(std::string_view text) {
  std::string out;
  if (text == "." || text == "..") {
    for (char c : text) AppendEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (IsUnreserved(b)) {
      out += c;
    } else {
      AppendEscaped(out, b);
    }
  }
  return out;
}

std::string CameraDetectionsPath(std::string_view cameraID) {
  return "/api/plugin/detections/" + EscapePathSegment(cameraID);
}

}  // namespace exporter
