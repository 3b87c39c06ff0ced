#include <boost/url.hpp>

#include "plugins/internal/base/quote.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "plugins/pelorin/internal/exporter/host_paths.h"

namespace exporter {
namespace {

constexpr std::string_view kSnapshotSuffix = "/snapshot.jpg";

// RFC 3986 section 5.2.4, applied to a decoded path: "%2e%2e" has already
// become "..", and a decoded "/" separates segments like any other.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  auto drop_last_segment = [&output] {
    std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      // "./" goes; "/./" becomes "/".
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      std::size_t end = input.find('/', input.front() == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// A decoded path as sent: each segment escaped on its own, so that the only
// separators are the "/" of the path itself and a server that decodes the
// request target gets back exactly `path`. A "\" goes out as %5C and is
// never taken for a separator.
std::string WirePath(std::string_view path) {
  std::string out;
  for (;;) {
    std::size_t slash = path.find('/');
    out += EscapePathSegment(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<std::string> Exporter::fetchEvidence(const base::Context& ctx,
                                                  std::string_view snapshotPath) const {
  std::string jpeg;
  if (base::Status fetched = fetchEvidence(ctx, snapshotPath, jpeg); !fetched) {
    return base::Fail(std::move(fetched).error());
  }
  return jpeg;
}

base::Status Exporter::fetchEvidence(const base::Context& ctx, std::string_view snapshotPath,
                                     std::string& jpeg) const {
  jpeg.clear();
  // Only a path on the host itself: a scheme or an authority (even an empty
  // one, or one naming the host) is refused.
  auto ref = boost::urls::parse_uri_reference(snapshotPath);
  if (!ref || ref->has_scheme() || ref->has_authority()) {
    return base::Fail("fetch evidence: invalid snapshot path");
  }

  // The decoded path, dot segments removed, is what the host will see; the
  // granted prefix is compared in the same decoded form (the camera id as it
  // is, not escaped).
  std::string path = RemoveDotSegments(ref->path());
  std::string granted_prefix = "/api/plugin/detections/" + CameraID + "/";
  if (!path.starts_with(granted_prefix) || !path.ends_with(kSnapshotSuffix)) {
    return base::Fail("fetch evidence: snapshot path is outside the granted camera");
  }

  base::Result<BaseURLParts> host = ParseBaseURL(TESKBaseURL);
  if (!host) return base::Fail(std::move(host).error());

  // The camera's part is written exactly as in page requests; the rest of
  // the path follows segment by segment.
  std::string url = host->origin + CameraDetectionsPath(CameraID) + "/" +
                    WirePath(std::string_view(path).substr(granted_prefix.size()));
  if (ref->has_query()) {
    url += '?';
    url += ref->encoded_query();
  }

  base::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.context = ctx;
  base::Result<base::HttpResponse> response = runtime().Do(std::move(request));
  if (!response)
    return base::Fail(base::Error::Wrap("fetch evidence", std::move(response).error()));
  if (response->status < 200 || response->status > 299) {
    return base::Fail("fetch evidence: HTTP " + std::to_string(response->status));
  }
  std::string content_type = response->headers.Get("Content-Type");
  if (!content_type.starts_with("image/jpeg")) {
    return base::Fail("fetch evidence: unexpected content type " + base::Quote(content_type));
  }
  // One byte more than the largest snapshot, so that a body filling the
  // limit is known to be too long.
  base::Result<bool> too_long = response->body.ReadUpTo(maxEvidenceBytes + 1, jpeg);
  if (!too_long) return base::Fail(base::Error::Wrap("read evidence", std::move(too_long).error()));
  if (jpeg.empty() || *too_long || jpeg.size() > maxEvidenceBytes) {
    return base::Fail("fetch evidence: invalid JPEG size");
  }
  return {};
}

}  // namespace exporter
