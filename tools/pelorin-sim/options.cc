/*
 * Turns the command line into an Options value or the first error found. ParseOptions splits each
 * argument into a name and a value, looks the name up in the Setters table and lets the setter
 * found there parse and store the value. The setters share the number, integer and list parsers,
 * which put the option's name into their messages. Checks that involve several options wait until
 * all arguments are read, so the order on the command line does not matter to them.
 */
#include "tools/pelorin-sim/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "plugins/internal/base/text.h"

namespace pelorin_sim {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// Camera ids go into URL paths unescaped, so only the unreserved characters
// are accepted.
bool IsPathSafe(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  // As path segments these two mean the current and the parent folder, so a URL holding one could
  // be resolved to a different path. Dots within a longer id, as in "a.b", are fine.
  return id != "." && id != "..";
}

// A finite decimal number within [low, high], or (low, high] when
// `low_open`; `range` describes the bounds for the message.
Result<double> ParseNumber(std::string_view name, std::string_view text, double low, double high,
                           bool low_open, std::string_view range) {
  double value = 0;
  // from_chars stops at the first character it cannot use and still reports success. Comparing end
  // with the end of the text is what refuses "1.5x", which would otherwise pass as 1.5.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which are ruled out here. With low_open, "0" is refused
  // for --rate, because the generator divides by the rate, while --fail-rate accepts it.
  const bool ok = !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
                  std::isfinite(value) && (low_open ? value > low : value >= low) && value <= high;
  if (!ok) {
    return Fail(std::string(name) + " must be a number " + std::string(range) + ", not \"" +
                std::string(text) + "\"");
  }
  return value;
}

Result<std::int64_t> ParseInteger(std::string_view name, std::string_view text, std::int64_t low,
                                  std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits sets ec instead of wrapping, so it is refused like one outside
  // the range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return Fail(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

// A comma-separated list: items trimmed, empty items and repeats refused.
Result<std::vector<std::string>> ParseList(std::string_view name, std::string_view text) {
  std::vector<std::string> items;
  std::set<std::string> seen;
  std::size_t start = 0;
  // For "a, b" the first pass takes "a" up to the comma at 1, and the second starts at 2 and trims
  // " b" to "b". Empty text, or a trailing comma as in "a,", yields an empty last item and fails,
  // so a returned list holds at least one item.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string item(base::TrimSpace(raw));
    if (item.empty())
      return Fail(std::string(name) + " holds an empty item: \"" + std::string(text) + "\"");
    // Compared after trimming, so "a, a" counts as a repeat.
    if (!seen.insert(item).second) {
      return Fail(std::string(name) + " lists \"" + item + "\" twice");
    }
    items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

using Setter = std::function<Status(Options&, std::string_view)>;

// Maps the options that take a value to their setters. A setter writes to Options only once its
// value is accepted, and a repeated option replaces the earlier value. std::less<> allows lookup
// by string_view without building a string. The map is built on the first call and never freed, so
// no destructor runs for it at exit.
const std::map<std::string, Setter, std::less<>>& Setters() {
  static const auto* setters = new std::map<std::string, Setter, std::less<>>{
      {"--cameras",
       [](Options& o, std::string_view v) -> Status {
         auto list = ParseList("--cameras", v);
         if (!list) return Fail(list.error());
         for (const std::string& id : *list) {
           if (!IsPathSafe(id)) {
             return Fail("--cameras: camera id \"" + id +
                         "\" may hold only letters, digits, '-', '_', '.' and '~'");
           }
         }
         o.cameras = std::move(*list);
         return {};
       }},
      {"--rate",
       [](Options& o, std::string_view v) -> Status {
         auto n = ParseNumber("--rate", v, 0, 1000, true, "above 0 up to 1000");
         if (!n) return Fail(n.error());
         o.rate = *n;
         return {};
       }},
      {"--labels",
       [](Options& o, std::string_view v) -> Status {
         auto list = ParseList("--labels", v);
         if (!list) return Fail(list.error());
         o.labels = std::move(*list);
         return {};
       }},
      {"--sources",
       [](Options& o, std::string_view v) -> Status {
         auto list = ParseList("--sources", v);
         if (!list) return Fail(list.error());
         o.sources = std::move(*list);
         return {};
       }},
      {"--token",
       [](Options& o, std::string_view v) -> Status {
         // The service sends its token trimmed, so it is compared trimmed.
         o.token = std::string(base::TrimSpace(v));
         return {};
       }},
      {"--camera-tokens",
       [](Options& o, std::string_view v) -> Status {
         // The list is split at commas first, so a token cannot contain one.
         auto list = ParseList("--camera-tokens", v);
         if (!list) return Fail(list.error());
         std::map<std::string, std::string> tokens;
         std::set<std::string> seen;
         for (const std::string& item : *list) {
           // Only the first '=' splits, so "cam-1=ab==" gives the token "ab==". Without an '=' the
           // whole item becomes the camera and the token stays empty, which the check below
           // refuses.
           const std::size_t eq = item.find('=');
           const std::string camera(base::TrimSpace(item.substr(0, eq)));
           const std::string token(eq == std::string::npos ? ""
                                                           : base::TrimSpace(item.substr(eq + 1)));
           if (camera.empty() || token.empty()) {
             return Fail("--camera-tokens: \"" + item + "\" is not CAMERA=TOKEN");
           }
           // Identical pairs have already failed in ParseList. This catches a camera with two
           // different tokens, as in "a=x,a=y".
           if (!tokens.emplace(camera, token).second) {
             return Fail("--camera-tokens names camera \"" + camera + "\" twice");
           }
           // A token must name one camera, or heartbeats could not be told apart.
           if (!seen.insert(token).second) {
             return Fail("--camera-tokens gives two cameras the same token");
           }
         }
         o.camera_tokens = std::move(tokens);
         return {};
       }},
      {"--secret",
       [](Options& o, std::string_view v) -> Status {
         // Kept as given, unlike the tokens: blanks at either end are part of the secret.
         o.secret = std::string(v);
         return {};
       }},
      {"--host-port",
       [](Options& o, std::string_view v) -> Status {
         auto n = ParseInteger("--host-port", v, 0, 65535);
         if (!n) return Fail(n.error());
         o.host_port = static_cast<int>(*n);
         return {};
       }},
      {"--webhook-port",
       [](Options& o, std::string_view v) -> Status {
         auto n = ParseInteger("--webhook-port", v, 0, 65535);
         if (!n) return Fail(n.error());
         o.webhook_port = static_cast<int>(*n);
         return {};
       }},
      {"--save-snapshots",
       [](Options& o, std::string_view v) -> Status {
         if (v.empty()) return Fail(std::string("--save-snapshots needs a folder"));
         o.save_snapshots = std::string(v);
         return {};
       }},
      {"--fail-rate",
       [](Options& o, std::string_view v) -> Status {
         auto n = ParseNumber("--fail-rate", v, 0, 1, false, "from 0 to 1");
         if (!n) return Fail(n.error());
         o.fail_rate = *n;
         return {};
       }},
      {"--seed",
       [](Options& o, std::string_view v) -> Status {
         // Parsing is signed, so INT64_MAX is the limit although the stored seed is unsigned. A
         // seed of 0 counts as given, since main picks a random one only when the field is unset.
         auto n = ParseInteger("--seed", v, 0, INT64_MAX);
         if (!n) return Fail(n.error());
         o.seed = static_cast<std::uint64_t>(*n);
         return {};
       }},
  };
  return *setters;
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Parsing goes on after --help, so a bad option behind it is still reported as an error.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    // Matches the bare flag only: "--verbose=1" falls through to the table, which has no such
    // entry, and fails as an unknown option.
    if (arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // "--secret=a=b" gives the value "a=b". "--token=" gives an empty value that still counts as
    // present, so the next argument is not taken in its place.
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto it = Setters().find(name);
    if (it == Setters().end()) {
      if (!arg.starts_with("-")) return Fail("unexpected argument \"" + std::string(arg) + "\"");
      // Only the name is quoted, so a value attached with '=' does not appear in the message.
      return Fail("unknown option " + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "--token --verbose" sets the token to
      // "--verbose". Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (Status s = it->second(o, *value); !s) return Fail(s.error());
  }
  // A non-empty map means the option was given, since ParseList refuses an empty list. The two
  // loops together require the cameras and the token owners to be the same set: with cameras
  // "a,b", tokens for "a,c" fail on c in the first loop, and a token for "a" alone fails on b in
  // the second.
  if (!o.camera_tokens.empty()) {
    if (!o.token.empty()) return Fail("--token and --camera-tokens cannot be used together");
    for (const auto& [camera, token] : o.camera_tokens) {
      if (std::find(o.cameras.begin(), o.cameras.end(), camera) == o.cameras.end()) {
        return Fail("--camera-tokens names \"" + camera + "\", which is not in --cameras");
      }
    }
    for (const std::string& camera : o.cameras) {
      if (!o.camera_tokens.count(camera)) {
        return Fail("--camera-tokens gives camera \"" + camera + "\" no token");
      }
    }
  }
  return o;
}

// The defaults and ranges quoted in this text are not derived from the setters, so a change to
// either has to be repeated here by hand.
std::string Usage() {
  return R"(usage: pelorin-sim [options]

A local stand-in for the host's plugin API and for a webhook receiver, on
127.0.0.1. At start it prints two lines that scripts can read:
  host http://127.0.0.1:PORT
  webhook http://127.0.0.1:PORT/hook
then one line per event. Ctrl-C or SIGTERM stops it (exit status 0); bad
options exit with status 2, a port that cannot be opened with status 1.

Host side:
  --cameras LIST        camera ids, comma-separated (default cam-1)
  --rate N              detections per second and camera, above 0 up to 1000
                        (default 1)
  --labels LIST         labels to pick from (default person,car,bicycle,dog)
  --sources LIST        detection sources to pick from (default edge,server)
  --token TEXT          bearer token that host requests must carry
                        (default: not checked)
  --camera-tokens LIST  a token of its own for each camera, as
                        CAMERA=TOKEN,...: a camera's token reads only that
                        camera's detections, and heartbeat lines name the
                        camera whose token sent them (instead of --token)
  --host-port N         port of the host API (default: chosen by the system)

Webhook side:
  --secret TEXT         shared secret; deliveries must carry a valid
                        X-Tesk-Signature (default: not checked)
  --save-snapshots DIR  save each delivered snapshot as DIR/<delivery id>.jpg
  --fail-rate F         answer this share of deliveries (0 to 1) with 503
                        to show retries (default 0)
  --webhook-port N      port of the webhook receiver (default: chosen by the
                        system)

Other:
  --seed N              seed of the random choices, for repeatable runs
  --verbose             also print every page, snapshot and heartbeat request
  --help                this text
)";
}

}  // namespace pelorin_sim
