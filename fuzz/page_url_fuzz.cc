// The page request URL built from the settings and the cursor. The input
// holds the base URL, camera id, source, after_id, from_ms and limit,
// separated by NUL bytes (the two numbers as decimal text). A base URL that
// parses gives a URL that Boost.URL parses back: the base's scheme,
// authority and path, then the camera's page path, and a query whose
// parameters are the base's own plus the cursor's, sorted by key.
#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/text.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "plugins/pelorin/internal/exporter/host_paths.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::int64_t Number(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Form-decoded parameters, leaving out the empty pieces of "a&&b". An
// empty query is not iterated: Boost.URL 1.81 reads past "?#".
Params FormParams(const boost::urls::url_view& u) {
  Params out;
  if (!u.has_query() || u.encoded_query().empty()) return out;
  for (const boost::urls::param& p : u.params(boost::urls::encoding_opts(true))) {
    if (p.key.empty() && !p.has_value) continue;
    out.emplace_back(p.key, p.value);
  }
  return out;
}

std::string ShowParams(const Params& ps) {
  std::string out;
  for (const auto& [k, v] : ps) out += " [" + fuzz::Show(k) + "]=[" + fuzz::Show(v) + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> f = fuzz::SplitFields(data, size, 6);
  f.resize(6);
  exporter::Exporter e;
  e.TESKBaseURL = std::string(f[0]);
  e.CameraID = std::string(f[1]);
  e.Source = std::string(f[2]);
  exporter::Cursor cursor;
  cursor.AfterID = std::string(f[3]);
  cursor.FromMS = Number(f[4]);
  const std::int64_t limit = Number(f[5]);

  base::Result<std::string> got = e.detectionsURL(cursor, limit);
  auto base = boost::urls::parse_uri(TrimSlashes(e.TESKBaseURL));
  if (!base) {
    FUZZ_CHECK(!got, "built a URL from a base URL that does not parse");
    FUZZ_CHECK(got.error().message().starts_with("parse tesk_base_url: "),
               "unexpected error: " + got.error().message());
    return 0;
  }
  FUZZ_CHECK(got.has_value(), "refused a base URL that parses: " + got.error().message());

  auto url = boost::urls::parse_uri(*got);
  FUZZ_CHECK(url.has_value(), "the page URL does not parse: " + fuzz::Show(*got));
  FUZZ_CHECK(!url->has_fragment(), "the page URL has a fragment: " + fuzz::Show(*got));
  FUZZ_CHECK(url->scheme() == Lower(base->scheme()), "scheme changed: " + fuzz::Show(*got));
  FUZZ_CHECK(url->has_authority() == base->has_authority() &&
                 url->encoded_authority() == base->encoded_authority(),
             "authority changed: " + fuzz::Show(*got));

  std::string_view path = url->encoded_path();
  std::string_view basePath = TrimSlashes(base->encoded_path());
  const std::string cameraPath = exporter::CameraDetectionsPath(e.CameraID);
  FUZZ_CHECK(path.find("/api/plugin/detections/") != std::string_view::npos,
             "no page path in " + fuzz::Show(*got));
  FUZZ_CHECK(path.size() == basePath.size() + cameraPath.size() && path.starts_with(basePath) &&
                 path.ends_with(cameraPath),
             "path is not base path + camera path: " + fuzz::Show(*got));
  std::string last;
  for (std::string segment : url->segments()) last = std::move(segment);
  FUZZ_CHECK(last == e.CameraID, "the last segment is not the camera id: " + fuzz::Show(*got));

  Params want;
  Params set = {{"cursor", "ingest"},
                {"from", std::to_string(cursor.FromMS)},
                {"limit", std::to_string(limit)},
                {"order", "asc"}};
  if (!cursor.AfterID.empty()) set.emplace_back("after_id", cursor.AfterID);
  if (std::string_view s = base::TrimSpace(e.Source); !s.empty()) set.emplace_back("source", s);
  for (auto& p : FormParams(*base)) {
    bool replaced =
        std::any_of(set.begin(), set.end(), [&p](const auto& s) { return s.first == p.first; });
    if (!replaced) want.push_back(std::move(p));
  }
  want.insert(want.end(), set.begin(), set.end());
  // By key, equal keys in the order given.
  std::vector<std::size_t> order(want.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&want](std::size_t a, std::size_t b) {
    return want[a].first != want[b].first ? want[a].first < want[b].first : a < b;
  });
  Params sorted;
  for (std::size_t i : order) sorted.push_back(want[i]);
  want = std::move(sorted);
  Params params = FormParams(*url);
  FUZZ_CHECK(params == want, "query of " + fuzz::Show(*got) + "\n  has" + ShowParams(params) +
                                 "\n  want" + ShowParams(want));
  return 0;
}
