// The built pelorin-check: its lines, and its exit status, for
// configurations from the environment and from an environment file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/fake_host.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/raw_server.h"
#include "testing/recording_server.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"

namespace pelorin_check {
namespace {

using namespace std::chrono_literals;
using testing_support::ProcessOptions;
using testing_support::ServiceProcess;

constexpr auto kWait = 60s;  // generous: never a speed test

struct CheckRun {
  // An empty status equals no number, so comparing it with an expected exit code fails the test.
  std::optional<int> status;
  std::string out, err;
};

// Runs the program once with exactly the variables in env, waits for it, and then collects both
// output streams. Tests usually pass Good() or a changed copy of it.
CheckRun Check(const std::map<std::string, std::string>& env, std::vector<std::string> args = {}) {
  ServiceProcess check(PELORIN_CHECK_BINARY,
                       ProcessOptions{.args = std::move(args), .env = env, .capture_stdout = true});
  CheckRun run;
  run.status = check.Wait(kWait);
  run.out = check.Stdout();
  run.err = check.Stderr();
  return run;
}

// Gives each test its own fake host, webhook receiver and temporary directory, and a
// configuration, Good(), that ties them together. The log of webhook methods is the exception: it
// is static and shared by the tests of one process, so a test that reads it must clear it first.
class CheckProcessTest : public ::testing::Test {
 protected:
  // The host must run before Good() asks for its URL; if it cannot start, the fatal assertion
  // keeps the test body from running.
  void SetUp() override { ASSERT_OK(host_.Start()); }
  // The baseline that should pass. Tests copy it and change single variables, so a different
  // result comes from that change. The state directory is named but not created, which leaves the
  // missing-directory case as the default.
  std::map<std::string, std::string> Good() const {
    return {{"TESK_BASE_URL", host_.url()},
            {"TESK_API_TOKEN", "tok"},
            {"WEBHOOK_URL", webhook_.url() + "/hook"},
            {"CAMERA_ID", "cam-7"},
            {"LABELS", "Person, car"},
            {"TESK_PLUGIN_STATE_DIR", state_.path() + "/cam-7"},
            {"PATH", "/usr/bin:/bin"}};
  }
  // The camera and token must match CAMERA_ID and TESK_API_TOKEN in Good(); the mistake table
  // expects HTTP 404 for another camera and 401 for another token.
  testing_support::FakeHost host_{"cam-7", "tok"};
  // A receiver that takes posts only, as the docs' receivers do.
  testing_support::RawServer webhook_{[](testing_support::RawServer::Connection& c) {
    // Each connection is served on a thread of its own, so the shared log needs the lock.
    const std::lock_guard lock(webhook_mu_);
    // Each method is followed by a blank, so a single HEAD request leaves "HEAD " and a further
    // post would leave "HEAD POST ".
    webhook_requests_ += c.method() + " ";
    c.Send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  }};
  static std::string WebhookRequests() {
    const std::lock_guard lock(webhook_mu_);
    return webhook_requests_;
  }
  // Static so that the handler, a lambda without captures, can reach the lock and the log.
  static inline std::mutex webhook_mu_;
  static inline std::string webhook_requests_;  // guarded by webhook_mu_
  testing_support::TempDir state_;
};

TEST_F(CheckProcessTest, AGoodConfigurationPassesEveryCheck) {
  // Good() sets neither PELORIN_NO_CONFINEMENT nor PELORIN_METRICS_FILE, so the expected output
  // has no confinement or metrics file line. The 5 s and 60 s are what the program reports when no
  // polling or lookback value is given.
  const CheckRun run = Check(Good());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The cursor line holds the time a start would begin from, so it is
  // compared up to there.
  const std::regex want(
      "ok    configuration: taken: camera \"cam-7\", state directory " + state_.path() +
      "/cam-7, poll every 5 s, a new cursor starts 60 s back\n"
      "ok    variables: no name that looks like one of the service's\n"
      "ok    urls: both http or https\n"
      "ok    filter: labels \"person\", \"car\", confidence at least 0, every source, "
      "without snapshots\n"
      "ok    state directory: " +
      state_.path() + "/cam-7 is missing; the first save makes it in " + state_.path() +
      ", writable by user \\d+\n"
      "ok    cursor: no cursor.json yet: a start begins LOOKBACK_SECONDS \\(60 s\\) before "
      "itself, \\S+Z if started now; a start that never delivers saves no position\n"
      "ok    host: answered a page request for camera \"cam-7\": no detection after the start "
      "position yet\n"
      "ok    webhook: answered a HEAD request \\(no delivery\\) with HTTP 405\n");
  // regex_match must cover the whole output, so an added, missing or reordered line fails too. The
  // pattern leaves open just the user number and the time.
  EXPECT_TRUE(std::regex_match(run.out, want)) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(CheckProcessTest, AWebhookThatDoesNotAnswerFailsAndNoDeliveryIsSent) {
  {
    const std::lock_guard lock(webhook_mu_);
    // Other tests in the same process also reach a receiver that writes to this log; without
    // clearing, their HEAD requests would be counted here.
    webhook_requests_.clear();
  }
  CheckRun run = Check(Good());
  // HTTP 405 still proves that something answers at the URL, so the webhook check passes.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(WebhookRequests(), "HEAD ");  // the one request, and no post

  auto env = Good();
  env["WEBHOOK_URL"] = testing_support::ClosedURL();
  run = Check(env);
  EXPECT_EQ(run.status, 1) << run.out;
  // The reason for the failed connection is left open as [^\n]+, which cannot run past the end of
  // the line.
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nFAIL  webhook: no answer to a HEAD request: [^\n]+; to do: check "
                          "that the receiver runs at WEBHOOK_URL, that its name resolves[^\n]+\n")))
      << run.out;
}

// What a start would begin from, read as the service reads it and never
// changed.
TEST_F(CheckProcessTest, TheStoredCursorIsShownAsTheServiceWouldTakeIt) {
  const std::string dir = state_.path() + "/cam-7";
  // The directory has to exist before the cursor file can be written; Good() names the same path
  // as its state directory.
  std::filesystem::create_directory(dir);
  const std::string cursor = dir + "/cursor.json";
  // Each case replaces the cursor file and names the exit status and line it should cause: a
  // matching binding and a foreign one both give 0, the latter with a warning, and a file that
  // does not decode gives 1. In the first case 1797292800123 ms is 20802 whole days after 1970
  // plus 123 ms, hence midnight on 2026-12-15 and ".123Z".
  struct Case {
    std::string name;
    std::string file;
    int status;
    std::string line;  // a pattern for the whole cursor line
  } cases[] = {
      {"this camera's",
       R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-7","mode":"ingest"},)"
       R"("from_ms":1797292800123,"after_id":"812"})"
       "\n",
       0,
       "ok    cursor: " + cursor +
           " holds camera \"cam-7\", at 2026-12-15T00:00:00.123Z, after detection \"812\"; a "
           "start goes on from there"},
      {"another camera's",
       R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-9","mode":"ingest"},)"
       R"("from_ms":5000,"after_id":"2"})"
       "\n",
       0,
       "warn  cursor: " + cursor +
           " belongs to another camera or source, and is not used: a start begins "
           "LOOKBACK_SECONDS \\(60 s\\) before itself, \\S+Z if started now; a start that "
           "never delivers saves no position; to do: give each camera a state directory of its "
           "own"},
      {"damaged", "{\"from_ms\":\"soon\"}\n", 1,
       "FAIL  cursor: the service would stop with: decode cursor: [^\n]*; to do: see \"load "
       "cursor\" in docs/operations.md: fix its permissions, or move a damaged file away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing_support::WriteFileText(cursor, c.file));
    const CheckRun run = Check(Good());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The line breaks on both sides make the pattern cover a whole line. The cursor line is not
    // the first of the output, so a break precedes it.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n" + c.line + "\n"))) << run.out;
    // The bytes must be unchanged, even for a damaged or foreign cursor: the check may read the
    // file but not repair or replace it.
    EXPECT_EQ(testing_support::ReadFileText(cursor), c.file);
  }
}

// True when any user may reach and run `program`: every folder on its way
// may be searched by others, and others may execute it.
bool OthersMayRun(const std::string& program) {
  // Made absolute so that parent_path() climbs to the root; a relative path would run out before
  // it.
  std::filesystem::path path = std::filesystem::absolute(program);
  for (;;) {
    struct stat st;
    // The same bit means execute on a file and search on a folder, so one test fits every step.
    // For /opt/bin/x the steps are /opt/bin/x, /opt/bin, /opt and /. A path that cannot be
    // examined counts as not reachable.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // Compared after the permission test, so the root folder is tested as well. Its parent is
    // itself, so without this return the loop would not end.
    if (path == path.root_path()) return true;
    path = path.parent_path();
  }
}

TEST_F(CheckProcessTest, AStateDirectoryThisUserCannotWriteFails) {
  // Root writes anywhere: the check then runs as nobody.
  const bool root = ::geteuid() == 0;
  // Running as nobody needs a program that nobody can reach; in a private build folder the start
  // itself would fail and say nothing about the state directory.
  if (root && !OthersMayRun(PELORIN_CHECK_BINARY)) {
    GTEST_SKIP() << "nobody cannot reach " << PELORIN_CHECK_BINARY;
  }
  const std::string dir = state_.path() + "/locked";
  std::filesystem::create_directory(dir);
  // mkdtemp() makes the folder accessible to its owner alone. Opening it to others lets nobody get
  // as far as the locked folder, so that the refusal comes from there.
  ASSERT_EQ(::chmod(state_.path().c_str(), 0755), 0);
  // Read and search without write, for the owner too, so a run without root is refused as well.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // Two ways to be unwritable: the state directory exists but is locked, or it is missing and the
  // folder that would hold it is locked. The expected message differs between them.
  for (const std::string& state_dir : {dir, dir + "/cam-7"}) {
    SCOPED_TRACE(state_dir);
    auto env = Good();
    env["TESK_PLUGIN_STATE_DIR"] = state_dir;
    // Started directly because Check() has no way to choose a user. Under root the process gets
    // user and group 65534, nobody on common Linux systems.
    ServiceProcess check(PELORIN_CHECK_BINARY,
                         ProcessOptions{.env = env,
                                        .capture_stdout = true,
                                        .uid = root ? std::optional<uid_t>(65534) : std::nullopt,
                                        .gid = root ? 65534u : 0u});
    EXPECT_EQ(check.Wait(kWait), 1) << check.Stdout() << check.Stderr();
    const std::string where =
        state_dir == dir ? dir + " is not writable by user \\d+"
                         : state_dir + " is missing, and " + dir +
                               ", where the first save would make it, is not writable by user \\d+";
    EXPECT_TRUE(std::regex_search(
        check.Stdout(),
        std::regex("\nFAIL  state directory: " + where +
                   "; to do: let the user the host runs the service as write there \\(chown or "
                   "chmod\\), or pick another TESK_PLUGIN_STATE_DIR; run this check as that "
                   "user\n")))
        << check.Stdout();
  }
}

TEST_F(CheckProcessTest, EachMistakeIsTheLineOfItsCheck) {
  // Each case lists the variables to add or replace in Good(), the exit status, and one full line
  // of output. Lines marked "ok" or "warn" go with status 0 and "FAIL" with 1. An empty
  // WEBHOOK_URL is expected to be reported as missing, " true " to be taken despite its blanks,
  // and HOME to pass without mention beside the misspelled names.
  struct Case {
    std::string name;
    std::map<std::string, std::string> change;
    int status;
    std::string line;  // a whole line of the output
  } cases[] = {
      {"a refused value",
       {{"POLL_SECONDS", "5s"}},
       1,
       "FAIL  configuration: refused as the service refuses it: POLL_SECONDS must be a positive "
       "integer; to do: set that variable as the configuration table of README.md says (man 8 "
       "pelorin), in the environment the host starts the plugin with"},
      {"a missing value",
       {{"WEBHOOK_URL", ""}},
       1,
       "FAIL  configuration: refused as the service refuses it: WEBHOOK_URL is required; to do: "
       "set that variable as the configuration table of README.md says (man 8 pelorin), in the "
       "environment the host starts the plugin with"},
      {"misspelled names",
       {{"MIN_CONFIDENCE", "0.5"},
        {"LABEL", "person"},
        {"PELORIN_METRIC_FILE", "m.prom"},
        {"TESK_BASE_URI", "http://x"},
        {"HOME", "/root"}},
       1,
       "FAIL  variables: PELORIN_METRIC_FILE is not read (did you mean PELORIN_METRICS_FILE?); "
       "LABEL is not read (did you mean LABELS?); MIN_CONFIDENCE is not read (did you mean "
       "MINIMUM_CONFIDENCE?); TESK_BASE_URI is not read (did you mean TESK_BASE_URL?); to do: "
       "rename each to the name meant, or remove it"},
      {"labels that look like several",
       {{"LABELS", "person car"}},
       0,
       "warn  filter: labels \"person car\", confidence at least 0, every source, without "
       "snapshots; LABELS entry \"person car\" holds white space; only commas separate labels; "
       "to do: separate labels with commas (LABELS=person,car), unless the host's label holds "
       "that text itself"},
      {"a confinement switch that is neither true nor false",
       {{"PELORIN_NO_CONFINEMENT", "yes"}},
       0,
       "warn  confinement: PELORIN_NO_CONFINEMENT must be true or false; the service stays "
       "confined and says so at start; to do: set it to 1 or 0, or remove it"},
      {"the confinement turned off",
       {{"PELORIN_NO_CONFINEMENT", " true "}},
       0,
       "ok    confinement: off (PELORIN_NO_CONFINEMENT)"},
      {"a URL without its scheme's separator",
       {{"TESK_BASE_URL", "http//127.0.0.1:18090"}},
       1,
       "FAIL  urls: TESK_BASE_URL \"http//127.0.0.1:18090\" is no http or https URL (every poll "
       "would fail with \"tesk_base_url must be http or https\"); to do: write it as "
       "http://host:port/path or https://..."},
      {"a token the host refuses",
       {{"TESK_API_TOKEN", "not the host's"}},
       1,
       "FAIL  host: fetch detections: HTTP 401; to do: TESK_API_TOKEN is not one the host "
       "accepts: give the plugin's token"},
      {"a camera the host does not know",
       {{"CAMERA_ID", "cam-9"}},
       1,
       "FAIL  host: fetch detections: HTTP 404; to do: TESK_BASE_URL's path or CAMERA_ID names "
       "nothing on the host"},
      {"a metrics file that is a directory",
       {{"PELORIN_METRICS_FILE", "/tmp"}},
       1,
       "FAIL  metrics file: PELORIN_METRICS_FILE must name a file, not a directory; to do: name a "
       "file in a folder, such as the collector's folder and <camera>.prom"},
      {"a Standard Webhooks secret pasted with a line break",
       {{"WEBHOOK_STANDARD_SECRET", "whohi_qtU6PVhctWRnUaO0b3KmrNvcTe44msEp\n"}},
       1,
       "FAIL  configuration: refused as the service refuses it: WEBHOOK_STANDARD_SECRET must be "
       "whsec_ followed by base64, without white space around it; to do: set that variable as "
       "the configuration table of README.md says (man 8 pelorin), in the environment the host "
       "starts the plugin with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Good();
    // Assignment replaces a variable Good() already has and adds one it lacks, which serves wrong
    // values and unknown names alike.
    for (const auto& [name, value] : c.change) env[name] = value;
    const CheckRun run = Check(env);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The added line break lets the first line of the output match like the others. A plain search
    // is used, so parentheses and question marks in the expected text need no escaping.
    EXPECT_NE(("\n" + run.out).find("\n" + c.line + "\n"), std::string::npos) << run.out;
  }
}

// The file alone is the environment, as the host would pass it: this
// process's variables count for nothing.
TEST_F(CheckProcessTest, AnEnvironmentFileIsTheWholeEnvironment) {
  std::string text = "# cam-7\n";
  for (const auto& [name, value] : Good()) text += name + "=" + value + "\n";
  // A misspelled name placed in the file alone: reporting it proves that the variable check reads
  // names from the file.
  text += "WEBHOOK_STANDARD_SECRT=whsec_x\n";
  const std::string file = state_.path() + "/cam-7.env";
  ASSERT_TRUE(testing_support::WriteFileText(file, text));

  // MIN_CONFIDENCE is a name the check complains about when it reads it, as the mistake table
  // shows. Here it is set in the process but not in the file, so its absence from the output shows
  // that the two are not merged.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"MIN_CONFIDENCE", "0.5"}};
  CheckRun run = Check(env, {"--env-file", file});
  // The configuration itself is taken; the misspelled name in the file is what makes the status 1.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("ok    configuration: taken: camera \"cam-7\""), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("FAIL  variables: WEBHOOK_STANDARD_SECRT is not read (did you mean "
                         "WEBHOOK_STANDARD_SECRET?); to do"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("MIN_CONFIDENCE"), std::string::npos) << run.out;

  // Calls that cannot be carried out at all: an unreadable file, an option without its value, and
  // an unknown option. Each expects its complete message on the error stream.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--env-file", state_.path() + "/missing.env"},
       "pelorin-check: cannot read " + state_.path() +
           "/missing.env: no such file or directory (see pelorin-check --help)\n"},
      {{"--env-file"}, "pelorin-check: --env-file needs a file (see pelorin-check --help)\n"},
      {{"--send"}, "pelorin-check: unknown option --send (see pelorin-check --help)\n"},
  };
  ASSERT_TRUE(testing_support::WriteFileText(state_.path() + "/bad.env", "A=1\nnot a line\n"));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.err);
    run = Check(env, c.args);
    // Status 2 keeps a wrong call apart from a failed check, which gives 1; with no check run,
    // standard output stays empty.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Uses the form with an equals sign, where the earlier calls pass the file as a separate
  // argument.
  run = Check(env, {"--env-file=" + state_.path() + "/bad.env"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "pelorin-check: " + state_.path() +
                         "/bad.env: line 2: not NAME=value (see pelorin-check --help)\n");
}

}  // namespace
}  // namespace pelorin_check
