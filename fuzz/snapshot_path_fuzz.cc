// The snapshot reference check of fetchEvidence. The input is a camera id,
// a NUL byte and the reference a host put into a detection. The context is
// cancelled before the call, so an accepted reference ends at the client
// without a request; a refused one ends earlier with one of the two
// refusals. An oracle of its own computes the path the request asks for
// (the reference's decoded path, dot segments removed) and requires that a
// reference is accepted exactly when that path lies under the camera's
// snapshot paths, and that it then holds no dot segment.
#include <boost/url.hpp>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/context.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace {

constexpr std::string_view kInvalid = "fetch evidence: invalid snapshot path";
constexpr std::string_view kOutside = "fetch evidence: snapshot path is outside the granted camera";
constexpr std::string_view kSuffix = "/snapshot.jpg";

// RFC 3986 section 5.2.4 applied to the decoded path, written as a stack
// of output pieces: the first segment goes out as it is, every later one
// with the "/" before it; "." drops out and ".." removes the last piece. A
// relative path first loses its leading "../" and "./" (rule A), so that
// "..//x" asks for "/x". A final "." or ".." leaves a trailing "/".
std::string RemoveDotSegments(std::string_view path) {
  for (;;) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else {
      break;
    }
  }
  if (path == "." || path == "..") return "";
  std::vector<std::string> pieces;
  bool trailing = false;
  bool first = true;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    trailing = !first && (segment == "." || segment == "..");
    if (first) {
      pieces.emplace_back(segment);
    } else if (segment == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (segment != ".") {
      pieces.push_back("/" + std::string(segment));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const std::string& p : pieces) out += p;
  if (trailing) out += '/';
  return out;
}

bool HasDotSegment(std::string_view path) {
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> fields = fuzz::SplitFields(data, size, 2);
  if (fields.size() < 2) return 0;
  const std::string camera(fields[0]);
  const std::string_view reference = fields[1];

  exporter::Exporter e;
  e.TESKBaseURL = "http://127.0.0.1:9/gateway/";
  e.CameraID = camera;
  std::stop_source stop;
  stop.request_stop();
  base::Result<std::string> got = e.fetchEvidence(base::Context(stop.get_token()), reference);
  FUZZ_CHECK(!got, "a cancelled fetch gave bytes");
  const bool accepted = got.error().Is(base::ErrorKind::kCancelled);
  FUZZ_CHECK(accepted || got.error().message() == kInvalid || got.error().message() == kOutside,
             "unexpected error: " + got.error().message());

  auto ref = boost::urls::parse_uri_reference(reference);
  const bool local = ref && !ref->has_scheme() && !ref->has_authority();
  if (!local) {
    FUZZ_CHECK(got.error().message() == kInvalid,
               "a reference with a scheme or host was not refused: " + fuzz::Show(reference));
    return 0;
  }
  FUZZ_CHECK(got.error().message() != kInvalid, "a local reference was refused as invalid");
  const std::string decoded = ref->path();
  const std::string resolved = RemoveDotSegments(decoded);
  const std::string prefix = "/api/plugin/detections/" + camera + "/";
  const bool granted = resolved.starts_with(prefix) && resolved.ends_with(kSuffix);
  if (accepted) {
    FUZZ_CHECK(granted && !HasDotSegment(resolved),
               "accepted a reference outside the camera: " + fuzz::Show(reference) +
                   " resolves to " + fuzz::Show(resolved));
  } else {
    FUZZ_CHECK(!granted, "refused a reference to the camera's snapshot: " + fuzz::Show(reference) +
                             " resolves to " + fuzz::Show(resolved));
  }
  return 0;
}
