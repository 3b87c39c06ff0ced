// The page request: the URL of a page of detections and its fetch.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/internal/base/text.h"
#include "plugins/pelorin/internal/exporter/detection.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "plugins/pelorin/internal/exporter/host_paths.h"

namespace exporter {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Form encoding: a space becomes "+", every byte other than letters, digits,
// "-", "_", "." and "~" becomes %XX.
void AppendFormEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
}

}  // namespace

base::Result<std::string> Exporter::detectionsURL(const Cursor& cursor, std::int64_t limit) const {
  base::Result<BaseURLParts> parts = ParseBaseURL(TESKBaseURL);
  if (!parts) return base::Fail(std::move(parts).error());

  // Keys in byte order (std::string compares as unsigned char), the values
  // of one key in the order given.
  std::map<std::string, std::vector<std::string>> query;
  for (auto& [key, value] : parts->query) query[key].push_back(std::move(value));
  query["cursor"] = {"ingest"};
  query["from"] = {std::to_string(cursor.FromMS)};
  query["limit"] = {std::to_string(limit)};
  query["order"] = {"asc"};
  if (!cursor.AfterID.empty()) query["after_id"] = {cursor.AfterID};
  std::string_view source = base::TrimSpace(Source);
  if (!source.empty()) query["source"] = {std::string(source)};

  std::string url = parts->origin + parts->path + CameraDetectionsPath(CameraID) + "?";
  bool first = true;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!first) url += '&';
      first = false;
      AppendFormEscaped(url, key);
      url += '=';
      AppendFormEscaped(url, value);
    }
  }
  return url;
}

base::Result<std::vector<Detection>> Exporter::fetchDetections(const base::Context& ctx,
                                                               const Cursor& cursor,
                                                               std::int64_t limit) const {
  base::Result<std::string> url = detectionsURL(cursor, limit);
  if (!url) return base::Fail(std::move(url).error());

  base::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.context = ctx;
  base::Result<base::HttpResponse> response = runtime().Do(std::move(request));
  if (!response)
    return base::Fail(base::Error::Wrap("fetch detections", std::move(response).error()));
  if (response->status < 200 || response->status > 299) {
    return base::Fail("fetch detections: HTTP " + std::to_string(response->status));
  }

  // The page is decoded as it arrives, through the page limit: a value
  // that has not ended within it fails, and nothing after the value is
  // waited for.
  std::size_t left = kMaxDetectionPageBytes;
  base::HttpBody& body = response->body;
  base::Result<std::vector<Detection>> page =
      DecodeDetections([&body, &left]() -> base::Result<std::string_view> {
        if (left == 0) return std::string_view();
        base::Result<std::string_view> piece = body.Next();
        if (piece && piece->size() > left) *piece = piece->substr(0, left);
        if (piece) left -= piece->size();
        return piece;
      });
  if (!page) return base::Fail(base::Error::Wrap("decode detections", std::move(page).error()));
  return page;
}

}  // namespace exporter
