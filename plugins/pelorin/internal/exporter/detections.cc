#include "plugins/pelorin/internal/exporter/detections.h"

#include <map>
#include <utility>

#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/text.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "plugins/pelorin/internal/exporter/host_paths.h"

namespace exporter {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Form encoding: a space becomes "+", every byte other than letters, digits,
// "-", "_", "." and "~" becomes %XX.
void appendFormEscaped(std::string& out, std::string_view text) {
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

void WriteJson(base::JsonWriter& w, const Detection& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.ID);
  w.Key("time_ms");
  w.Int(d.TimeMS);
  w.Key("playback_ms");
  w.Int(d.PlaybackMS);
  w.Key("channel");
  w.Int(d.Channel);
  w.Key("event_type");
  w.String(d.EventType);
  w.Key("label");
  w.String(d.Label);
  w.Key("confidence");
  w.Number(d.Confidence);
  w.Key("source");
  w.String(d.Source);
  w.Key("snapshot_url");
  w.String(d.SnapshotURL);
  w.EndObject();
}

base::Result<std::vector<Detection>> decodeDetections(std::string_view body) {
  return decodeDetections([&body]() -> base::Result<std::string_view> {
    return std::exchange(body, std::string_view());
  });
}

base::Result<std::vector<Detection>> decodeDetections(const base::JsonSource& source) {
  std::vector<Detection> page;
  // Elements past the cap are still read, into a scratch record, so that the
  // page's other errors are reported as without the cap.
  Detection past_cap;
  bool too_many = false;
  // The reader writes through the registered pointers only while their
  // element is open, so a later emplace_back that moves the vector's storage
  // never leaves it holding a stale pointer.
  base::Status read = base::DecodeJsonArray(
      source, base::JsonMode::kFirstValue, [&page, &past_cap, &too_many](base::JsonFields& f) {
        if (page.size() == maxDetectionsPerPage) {
          too_many = true;
          past_cap = Detection();
        }
        Detection& d = too_many ? past_cap : page.emplace_back();
        f.Text("id", &d.ID);
        f.Int("time_ms", &d.TimeMS);
        f.Int("playback_ms", &d.PlaybackMS);
        f.Int("channel", &d.Channel);
        f.Text("event_type", &d.EventType);
        f.Text("label", &d.Label);
        f.Number("confidence", &d.Confidence);
        f.Text("source", &d.Source);
        f.Text("snapshot_url", &d.SnapshotURL);
      });
  if (!read) return base::Fail(std::move(read).error());
  if (too_many) {
    return base::Fail("page holds more than " + std::to_string(maxDetectionsPerPage) +
                      " detections");
  }
  return page;
}

base::Result<std::string> Exporter::detectionsURL(const Cursor& cursor, std::int64_t limit) const {
  base::Result<BaseURLParts> parts = parseBaseURL(TESKBaseURL);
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

  std::string url = parts->origin + parts->path + cameraDetectionsPath(CameraID) + "?";
  bool first = true;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!first) url += '&';
      first = false;
      appendFormEscaped(url, key);
      url += '=';
      appendFormEscaped(url, value);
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
  if (!response) return base::Fail(base::Error::Wrap("fetch detections", std::move(response).error()));
  if (response->status < 200 || response->status > 299) {
    return base::Fail("fetch detections: HTTP " + std::to_string(response->status));
  }

  // The page is decoded as it arrives, through the page limit: a value
  // that has not ended within it fails, and nothing after the value is
  // waited for.
  std::size_t left = maxDetectionPageBytes;
  base::HttpBody& body = response->body;
  base::Result<std::vector<Detection>> page =
      decodeDetections([&body, &left]() -> base::Result<std::string_view> {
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
