#include "plugins/pelorin/internal/exporter/host_paths.h"

#include <boost/url.hpp>

namespace exporter {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<BaseURLParts> parseBaseURL(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(trimTrailingSlashes(baseURL));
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
  parts.path = trimTrailingSlashes(u.encoded_path());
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

std::string escapePathSegment(std::string_view text) {
  std::string out;
  if (text == "." || text == "..") {
    for (char c : text) appendEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (isUnreserved(b)) {
      out += c;
    } else {
      appendEscaped(out, b);
    }
  }
  return out;
}

std::string cameraDetectionsPath(std::string_view cameraID) {
  return "/api/plugin/detections/" + escapePathSegment(cameraID);
}

}  // namespace exporter
