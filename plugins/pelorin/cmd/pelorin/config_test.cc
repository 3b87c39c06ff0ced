#include "plugins/pelorin/cmd/pelorin/config.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelorin {

void PrintTo(const config& c, std::ostream* os) {
  *os << "{teskBaseURL=\"" << c.teskBaseURL << "\" teskToken=\"" << c.teskToken
      << "\" webhookURL=\"" << c.webhookURL << "\" webhookSecret=\"" << c.webhookSecret
      << "\" cameraID=\"" << c.cameraID << "\" source=\"" << c.source << "\" labels=[";
  for (const std::string& l : c.labels) *os << "\"" << l << "\",";
  *os << "] minimumConfidence=" << c.minimumConfidence
      << " includeSnapshot=" << c.includeSnapshot
      << " pollInterval=" << c.pollInterval.count() << "ns lookback=" << c.lookback.count()
      << "ns cursorPath=\"" << c.cursorPath << "\"}";
}

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The four required variables with good values, `changes` applied on top.
Env withRequired(const Env& changes) {
  Env env = {
      {"TESK_BASE_URL", "http://127.0.0.1:8080"},
      {"WEBHOOK_URL", "http://127.0.0.1:9000/hook"},
      {"CAMERA_ID", "cam-7"},
      {"TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin"},
  };
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

// The record of withRequired({}), edited by `edit`.
config expected(const std::function<void(config&)>& edit = {}) {
  config c;
  c.teskBaseURL = "http://127.0.0.1:8080";
  c.webhookURL = "http://127.0.0.1:9000/hook";
  c.cameraID = "cam-7";
  c.pollInterval = 5s;
  c.lookback = 60s;
  c.cursorPath = "/var/lib/pelorin/cursor.json";
  if (edit) edit(c);
  return c;
}

struct Case {
  std::string name;
  Env env;
  std::string error;  // the expected message; empty: success with `want`
  config want;
};

Case refused(std::string name, Env env, std::string error) {
  return {std::move(name), std::move(env), std::move(error), config{}};
}
Case accepted(std::string name, Env env, config want) {
  return {std::move(name), std::move(env), "", std::move(want)};
}

const std::string kBaseRequired = "TESK_BASE_URL is required";
const std::string kWebhookRequired = "WEBHOOK_URL is required";
const std::string kCameraRequired = "CAMERA_ID is required";
const std::string kDirRequired = "TESK_PLUGIN_STATE_DIR is required";
const std::string kConfidence = "MINIMUM_CONFIDENCE must be between 0 and 1";
const std::string kSnapshot = "INCLUDE_SNAPSHOT must be true or false";
const std::string kPoll = "POLL_SECONDS must be a positive integer";
const std::string kLookback = "LOOKBACK_SECONDS must be a non-negative integer";

TEST(Config, FromEnvironmentTable) {
  const Case cases[] = {
      // Required values.
      refused("nothing set", {}, kBaseRequired),
      refused("only the state dir", {{"TESK_PLUGIN_STATE_DIR", "/x"}}, kBaseRequired),
      refused("base URL set empty", withRequired({{"TESK_BASE_URL", ""}}), kBaseRequired),
      refused("base URL of white space", withRequired({{"TESK_BASE_URL", " \t\r\n"}}),
              kBaseRequired),
      refused("webhook URL of white space", withRequired({{"WEBHOOK_URL", "  "}}),
              kWebhookRequired),
      refused("camera of Unicode spaces", withRequired({{"CAMERA_ID", "\u00a0\u3000\u0085"}}),
              kCameraRequired),
      refused("state dir of white space", withRequired({{"TESK_PLUGIN_STATE_DIR", " \t"}}),
              kDirRequired),
      refused("base URL before webhook URL",
              withRequired({{"TESK_BASE_URL", ""}, {"WEBHOOK_URL", ""}}), kBaseRequired),
      refused("webhook URL before camera",
              withRequired({{"WEBHOOK_URL", ""}, {"CAMERA_ID", ""}}), kWebhookRequired),
      refused("camera before state dir",
              withRequired({{"CAMERA_ID", ""}, {"TESK_PLUGIN_STATE_DIR", ""}}), kCameraRequired),

      // Defaults and texts.
      accepted("required only", withRequired({}), expected()),
      accepted("optional texts set empty",
               withRequired({{"TESK_API_TOKEN", ""},
                             {"WEBHOOK_SECRET", ""},
                             {"SOURCE", ""},
                             {"LABELS", ""},
                             {"MINIMUM_CONFIDENCE", ""},
                             {"INCLUDE_SNAPSHOT", ""},
                             {"POLL_SECONDS", ""},
                             {"LOOKBACK_SECONDS", ""}}),
               expected()),
      accepted("texts are trimmed",
               withRequired({{"TESK_BASE_URL", " http://127.0.0.1:8080/tesk \n"},
                             {"TESK_API_TOKEN", "\t tok en \u00a0"},
                             {"WEBHOOK_URL", "\u3000http://127.0.0.1:9000/h "},
                             {"CAMERA_ID", " cam 7 "},
                             {"SOURCE", " lpr\t"}}),
               expected([](config& c) {
                 c.teskBaseURL = "http://127.0.0.1:8080/tesk";
                 c.teskToken = "tok en";
                 c.webhookURL = "http://127.0.0.1:9000/h";
                 c.cameraID = "cam 7";
                 c.source = "lpr";
               })),
      accepted("secret keeps its white space", withRequired({{"WEBHOOK_SECRET", " s3cret \n"}}),
               expected([](config& c) { c.webhookSecret = " s3cret \n"; })),
      accepted("secret of spaces only is a key", withRequired({{"WEBHOOK_SECRET", "   "}}),
               expected([](config& c) { c.webhookSecret = "   "; })),

      // Labels.
      accepted("labels in normal form", withRequired({{"LABELS", "Person, CAR ,,person,Dog"}}),
               expected([](config& c) { c.labels = {"person", "car", "dog"}; })),
      accepted("labels of commas and spaces", withRequired({{"LABELS", " , ,, \t,"}}),
               expected()),

      // State directory.
      accepted("state dir with trailing separator",
               withRequired({{"TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin/"}}), expected()),
      accepted("state dir cleaned",
               withRequired({{"TESK_PLUGIN_STATE_DIR", " /var//lib/./pelorin/state/..// "}}),
               expected()),
      accepted("relative state dir",
               withRequired({{"TESK_PLUGIN_STATE_DIR", "../state"}}),
               expected([](config& c) { c.cursorPath = "../state/cursor.json"; })),
      accepted("state dir is the working dir", withRequired({{"TESK_PLUGIN_STATE_DIR", "."}}),
               expected([](config& c) { c.cursorPath = "cursor.json"; })),
      accepted("state dir is the root", withRequired({{"TESK_PLUGIN_STATE_DIR", "/"}}),
               expected([](config& c) { c.cursorPath = "/cursor.json"; })),

      // Minimum confidence.
      accepted("confidence 0", withRequired({{"MINIMUM_CONFIDENCE", "0"}}), expected()),
      accepted("confidence 1", withRequired({{"MINIMUM_CONFIDENCE", "1"}}),
               expected([](config& c) { c.minimumConfidence = 1; })),
      accepted("confidence with exponent", withRequired({{"MINIMUM_CONFIDENCE", "5e-1"}}),
               expected([](config& c) { c.minimumConfidence = 0.5; })),
      accepted("confidence padded", withRequired({{"MINIMUM_CONFIDENCE", " 0.75 "}}),
               expected([](config& c) { c.minimumConfidence = 0.75; })),
      accepted("confidence with plus sign", withRequired({{"MINIMUM_CONFIDENCE", "+.25"}}),
               expected([](config& c) { c.minimumConfidence = 0.25; })),
      accepted("confidence with bare point", withRequired({{"MINIMUM_CONFIDENCE", "1."}}),
               expected([](config& c) { c.minimumConfidence = 1; })),
      accepted("confidence 0.00001E5", withRequired({{"MINIMUM_CONFIDENCE", "0.00001E5"}}),
               expected([](config& c) { c.minimumConfidence = 1; })),
      accepted("confidence rounds to 1",
               withRequired({{"MINIMUM_CONFIDENCE", "1.00000000000000000001"}}),
               expected([](config& c) { c.minimumConfidence = 1; })),
      accepted("confidence negative zero", withRequired({{"MINIMUM_CONFIDENCE", "-0"}}),
               expected()),
      accepted("confidence underflows to zero", withRequired({{"MINIMUM_CONFIDENCE", "1e-400"}}),
               expected()),
      accepted("confidence underflows with leading zeros",
               withRequired({{"MINIMUM_CONFIDENCE", "0.0001e-330"}}), expected()),
      refused("confidence 1.01", withRequired({{"MINIMUM_CONFIDENCE", "1.01"}}), kConfidence),
      refused("confidence -0.5", withRequired({{"MINIMUM_CONFIDENCE", "-0.5"}}), kConfidence),
      refused("confidence 2", withRequired({{"MINIMUM_CONFIDENCE", "2"}}), kConfidence),
      refused("confidence overflows", withRequired({{"MINIMUM_CONFIDENCE", "1e400"}}),
              kConfidence),
      refused("confidence overflows with leading zeros",
              withRequired({{"MINIMUM_CONFIDENCE", "0.001e312"}}), kConfidence),
      refused("confidence inf", withRequired({{"MINIMUM_CONFIDENCE", "inf"}}), kConfidence),
      refused("confidence -Infinity", withRequired({{"MINIMUM_CONFIDENCE", "-Infinity"}}),
              kConfidence),
      refused("confidence NaN", withRequired({{"MINIMUM_CONFIDENCE", "NaN"}}), kConfidence),
      refused("confidence hexadecimal", withRequired({{"MINIMUM_CONFIDENCE", "0x1p-1"}}),
              kConfidence),
      refused("confidence with separator", withRequired({{"MINIMUM_CONFIDENCE", "0.1_0"}}),
              kConfidence),
      refused("confidence with trailing text", withRequired({{"MINIMUM_CONFIDENCE", "0.5%"}}),
              kConfidence),
      refused("confidence with inner space", withRequired({{"MINIMUM_CONFIDENCE", "0. 5"}}),
              kConfidence),
      refused("confidence point only", withRequired({{"MINIMUM_CONFIDENCE", "."}}), kConfidence),
      refused("confidence exponent only", withRequired({{"MINIMUM_CONFIDENCE", "e-1"}}),
              kConfidence),
      refused("confidence empty exponent", withRequired({{"MINIMUM_CONFIDENCE", "5e"}}),
              kConfidence),
      refused("confidence two signs", withRequired({{"MINIMUM_CONFIDENCE", "+-0.5"}}),
              kConfidence),
      refused("confidence comma", withRequired({{"MINIMUM_CONFIDENCE", "0,5"}}), kConfidence),

      // Snapshot flag.
      accepted("snapshot 1", withRequired({{"INCLUDE_SNAPSHOT", "1"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot T", withRequired({{"INCLUDE_SNAPSHOT", "T"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot t", withRequired({{"INCLUDE_SNAPSHOT", "t"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot true", withRequired({{"INCLUDE_SNAPSHOT", "true"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot TRUE", withRequired({{"INCLUDE_SNAPSHOT", "TRUE"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot True padded", withRequired({{"INCLUDE_SNAPSHOT", " True\n"}}),
               expected([](config& c) { c.includeSnapshot = true; })),
      accepted("snapshot 0", withRequired({{"INCLUDE_SNAPSHOT", "0"}}), expected()),
      accepted("snapshot f", withRequired({{"INCLUDE_SNAPSHOT", "f"}}), expected()),
      accepted("snapshot F", withRequired({{"INCLUDE_SNAPSHOT", "F"}}), expected()),
      accepted("snapshot false", withRequired({{"INCLUDE_SNAPSHOT", "false"}}), expected()),
      accepted("snapshot FALSE", withRequired({{"INCLUDE_SNAPSHOT", "FALSE"}}), expected()),
      accepted("snapshot False", withRequired({{"INCLUDE_SNAPSHOT", "False"}}), expected()),
      refused("snapshot yes", withRequired({{"INCLUDE_SNAPSHOT", "yes"}}), kSnapshot),
      refused("snapshot on", withRequired({{"INCLUDE_SNAPSHOT", "on"}}), kSnapshot),
      refused("snapshot tRUE", withRequired({{"INCLUDE_SNAPSHOT", "tRUE"}}), kSnapshot),
      refused("snapshot 2", withRequired({{"INCLUDE_SNAPSHOT", "2"}}), kSnapshot),
      refused("snapshot 01", withRequired({{"INCLUDE_SNAPSHOT", "01"}}), kSnapshot),

      // Poll interval.
      accepted("poll +7", withRequired({{"POLL_SECONDS", "+7"}}),
               expected([](config& c) { c.pollInterval = 7s; })),
      accepted("poll padded", withRequired({{"POLL_SECONDS", " 7 "}}),
               expected([](config& c) { c.pollInterval = 7s; })),
      accepted("poll leading zeros", withRequired({{"POLL_SECONDS", "007"}}),
               expected([](config& c) { c.pollInterval = 7s; })),
      accepted("poll at the nanosecond limit", withRequired({{"POLL_SECONDS", "9223372036"}}),
               expected([](config& c) { c.pollInterval = 9223372036s; })),
      refused("poll 0", withRequired({{"POLL_SECONDS", "0"}}), kPoll),
      refused("poll -3", withRequired({{"POLL_SECONDS", "-3"}}), kPoll),
      refused("poll 1.5", withRequired({{"POLL_SECONDS", "1.5"}}), kPoll),
      refused("poll 5s", withRequired({{"POLL_SECONDS", "5s"}}), kPoll),
      refused("poll 1e3", withRequired({{"POLL_SECONDS", "1e3"}}), kPoll),
      refused("poll 1_000", withRequired({{"POLL_SECONDS", "1_000"}}), kPoll),
      refused("poll inner space", withRequired({{"POLL_SECONDS", "1 0"}}), kPoll),
      refused("poll sign only", withRequired({{"POLL_SECONDS", "+"}}), kPoll),
      refused("poll two signs", withRequired({{"POLL_SECONDS", "++7"}}), kPoll),
      refused("poll hexadecimal", withRequired({{"POLL_SECONDS", "0x10"}}), kPoll),
      refused("poll non-ASCII digit", withRequired({{"POLL_SECONDS", "\u0663"}}), kPoll),
      refused("poll beyond the nanosecond limit", withRequired({{"POLL_SECONDS", "9223372037"}}),
              kPoll),
      refused("poll int64 max", withRequired({{"POLL_SECONDS", "9223372036854775807"}}), kPoll),
      refused("poll beyond int64", withRequired({{"POLL_SECONDS", "9223372036854775808"}}),
              kPoll),
      refused("poll int64 min", withRequired({{"POLL_SECONDS", "-9223372036854775808"}}), kPoll),

      // Lookback.
      accepted("lookback 0", withRequired({{"LOOKBACK_SECONDS", "0"}}),
               expected([](config& c) { c.lookback = 0s; })),
      accepted("lookback -0", withRequired({{"LOOKBACK_SECONDS", "-0"}}),
               expected([](config& c) { c.lookback = 0s; })),
      accepted("lookback padded", withRequired({{"LOOKBACK_SECONDS", "\t3600\n"}}),
               expected([](config& c) { c.lookback = 3600s; })),
      accepted("lookback at the nanosecond limit",
               withRequired({{"LOOKBACK_SECONDS", "+9223372036"}}),
               expected([](config& c) { c.lookback = 9223372036s; })),
      refused("lookback -1", withRequired({{"LOOKBACK_SECONDS", "-1"}}), kLookback),
      refused("lookback 1.0", withRequired({{"LOOKBACK_SECONDS", "1.0"}}), kLookback),
      refused("lookback words", withRequired({{"LOOKBACK_SECONDS", "sixty"}}), kLookback),
      refused("lookback beyond the nanosecond limit",
              withRequired({{"LOOKBACK_SECONDS", "9223372037"}}), kLookback),
      refused("lookback beyond int64", withRequired({{"LOOKBACK_SECONDS", "99999999999999999999"}}),
              kLookback),

      // A malformed value wins over a missing one; the earlier check wins.
      refused("bad poll with missing base URL", {{"POLL_SECONDS", "abc"}}, kPoll),
      refused("bad lookback with nothing else set", {{"LOOKBACK_SECONDS", "-1"}}, kLookback),
      refused("confidence before snapshot",
              withRequired({{"MINIMUM_CONFIDENCE", "2"}, {"INCLUDE_SNAPSHOT", "yes"}}),
              kConfidence),
      refused("snapshot before poll",
              withRequired({{"INCLUDE_SNAPSHOT", "yes"}, {"POLL_SECONDS", "0"}}), kSnapshot),
      refused("poll before lookback",
              withRequired({{"POLL_SECONDS", "0"}, {"LOOKBACK_SECONDS", "-1"}}), kPoll),
      refused("lookback before missing camera",
              withRequired({{"LOOKBACK_SECONDS", "x"}, {"CAMERA_ID", ""}}), kLookback),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<config> got = configFromEnv(lookupIn(c.env));
    if (!c.error.empty()) {
      if (got.has_value()) {
        ADD_FAILURE() << "accepted, want \"" << c.error << "\"";
        continue;
      }
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().cause(), nullptr);
    } else {
      if (!got.has_value()) {
        ADD_FAILURE() << "refused: " << got.error().message();
        continue;
      }
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Sets environment variables for one test and restores them afterwards.
class ConfigProcessEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ConfigProcessEnv, ReadsTheProcessEnvironment) {
  Set("TESK_BASE_URL", "http://127.0.0.1:8080");
  Set("TESK_API_TOKEN", nullptr);
  Set("WEBHOOK_URL", "http://127.0.0.1:9000/hook");
  Set("WEBHOOK_SECRET", "k ");
  Set("CAMERA_ID", "cam-7");
  Set("SOURCE", nullptr);
  Set("LABELS", "Car");
  Set("TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin/");
  Set("MINIMUM_CONFIDENCE", nullptr);
  Set("INCLUDE_SNAPSHOT", "true");
  Set("POLL_SECONDS", "2");
  Set("LOOKBACK_SECONDS", nullptr);
  base::Result<config> got = configFromEnv();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, expected([](config& c) {
              c.webhookSecret = "k ";
              c.labels = {"car"};
              c.includeSnapshot = true;
              c.pollInterval = 2s;
            }));

  Set("WEBHOOK_URL", "");
  got = configFromEnv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kWebhookRequired);
}

TEST(Config, ParseLabels) {
  const struct {
    std::string_view raw;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {",", {}},
      {" , ,, \t", {}},
      {"person", {"person"}},
      {"  Truck  ", {"truck"}},
      {"Person, CAR ,,person,Dog", {"person", "car", "dog"}},
      {"dog,cat,DOG,Cat,bird", {"dog", "cat", "bird"}},
      {"fire hydrant, Fire Hydrant", {"fire hydrant"}},
      {"car;bus", {"car;bus"}},
      {"\u00a0cat\u3000,\tdog\n", {"cat", "dog"}},
      {"\u00c9LAN,\u00e9lan", {"\u00e9lan"}},
      {"\u03a3\u03a3", {"\u03c3\u03c3"}},  // simple mapping: no final-sigma rule
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLabels(c.raw), c.want) << "raw: \"" << c.raw << "\"";
  }
}

TEST(Config, CleanPath) {
  const struct {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/", "/abc"},
      {"///abc//", "/abc"},
      {"/./abc/def", "/abc/def"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/var/lib/pelorin//cursor.json", "/var/lib/pelorin/cursor.json"},
      {"dir with space/../x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << "path: \"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace pelorin
