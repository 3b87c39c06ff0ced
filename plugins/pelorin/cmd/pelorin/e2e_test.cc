// The whole service against loopback fakes of the host and the webhook:
// delivery order and bytes, the cursor file, restarts, failures and stops.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/receiver_hmac.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/wall_clock.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::FakeWebhook;
using testing_support::ProcessOptions;
using testing_support::ReadFileText;
using testing_support::ReceiverHmacHex;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;  // generous: never a speed test

using testing_support::NowMs;

// The tests tell deliveries apart by this header, for example cam-7:detection:2 for the detection
// with id 2.
std::string DeliveryId(const FakeWebhook::Delivery& d) {
  return d.HeaderValue("X-Tesk-Delivery-Id");
}

// True when user `uid` may execute `path` (every folder on the way included).
bool ExecutableAs(uid_t uid, gid_t gid, const char* path) {
  // The check runs in a child, because a process that has given up root cannot take it back, and
  // the test still needs it.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: groups and group id go first, as the process may no longer change them
    // once setuid has dropped root. _exit leaves without running the exit handlers copied from the
    // test process.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(access(path, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a child ended by a signal and a child that could not change its user (status 2)
  // all count as not executable.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Gives each test its own fake host, fake webhook and empty state folder. The tests hold their
// service in a local variable, so it is destroyed before the fakes and the folder it uses.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_OK(webhook_.Start());
  }
  // Reads the addresses of the fakes, so it is called after SetUp has started them. The secret
  // ends in a space on purpose: a service that trimmed it would sign with another key, and the
  // signature check would fail.
  std::map<std::string, std::string> Env() const {
    return testing_support::ServiceEnvironment({.host_url = host_.url(),
                                                .token = "host-token",
                                                .webhook_url = webhook_.url(),
                                                .secret = "s3cret ",
                                                .state_dir = state_.path()});
  }
  std::string CursorPath() const { return state_.path() + "/cursor.json"; }

  FakeHost host_{"cam-7", "host-token"};
  FakeWebhook webhook_;
  testing_support::TempDir state_;
};

// Four detections try the two filters. Detection 1 matches `person` in spite of its capital, 2 has
// an unlisted label, 3 lies exactly on the minimum of 0.5 and is kept, and 4 falls below it with
// 0.25.
TEST_F(EndToEndTest, DeliversKeptDetectionsInOrderSignedAndSavesTheCursor) {
  const std::int64_t t = NowMs() - 10'000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t, .label = "Person", .confidence = 0.9}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1, .label = "car", .confidence = 0.95}));
  ASSERT_TRUE(host_.Add({.id = 3, .time_ms = t + 2, .label = "dog <&>", .confidence = 0.5}));
  ASSERT_TRUE(host_.Add({.id = 4, .time_ms = t + 3, .label = "dog <&>", .confidence = 0.25}));
  auto env = Env();
  env["LABELS"] = "person, DOG <&>";
  env["MINIMUM_CONFIDENCE"] = "0.5";
  ServiceProcess service(PELORIN_BINARY, env);

  ASSERT_TRUE(webhook_.WaitForDeliveries(2, kWait));
  // The cursor ends at detection 4, which was filtered out, and not at 3, the last one delivered.
  // Dropped detections are thus passed over for good instead of being read again.
  const std::string cursor_doc =
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-7","mode":"ingest"},"from_ms":)" +
      std::to_string(t + 3) + R"(,"after_id":"4"})" + "\n";
  // Waits, because the cursor is saved after the webhook has seen the second delivery, so the file
  // may still lag behind.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(CursorPath()) == cursor_doc; }))
      << ReadFileText(CursorPath());
  const auto deliveries = webhook_.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  const std::string expected[] = {
      R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"cam-7","delivery_id":"cam-7:detection:1","detection":{"id":"1","time_ms":)" +
          std::to_string(t) + R"(,"playback_ms":)" + std::to_string(t) +
          R"(,"channel":1,"event_type":"object","label":"Person","confidence":0.9,"source":"","snapshot_url":""}})",
      R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"cam-7","delivery_id":"cam-7:detection:3","detection":{"id":"3","time_ms":)" +
          std::to_string(t + 2) + R"(,"playback_ms":)" + std::to_string(t + 2) +
          R"(,"channel":1,"event_type":"object","label":"dog \u003c\u0026\u003e","confidence":0.5,"source":"","snapshot_url":""}})",
  };
  for (int i = 0; i < 2; ++i) {
    const auto& d = deliveries[i];
    EXPECT_EQ(d.body, expected[i]);
    EXPECT_EQ(d.ExactHeader("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(d.ExactHeader("X-Tesk-Plugin"), std::vector<std::string>{"com.korrimandel.pelorin"});
    EXPECT_EQ(DeliveryId(d), i == 0 ? "cam-7:detection:1" : "cam-7:detection:3");
    // The digest is worked out from the body as received, the way a receiver would check it.
    EXPECT_EQ(d.ExactHeader("X-Tesk-Signature"),
              std::vector<std::string>{"sha256=" + ReceiverHmacHex("s3cret ", d.body)});
    // The token is meant for the host and must not travel to the webhook.
    EXPECT_EQ(d.headers.count("Authorization"), 0u);
  }

  struct stat before{};
  ASSERT_EQ(stat(CursorPath().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  // An idle service never rewrites its cursor file.
  const long queries = host_.page_request_count();
  // Two more page requests give the idle service the time in which a needless save would show.
  ASSERT_TRUE(WaitUntil([&] { return host_.page_request_count() >= queries + 2; }));
  struct stat after{};
  ASSERT_EQ(stat(CursorPath().c_str(), &after), 0);
  // A save that renames a new file into place would change the inode; one that wrote into the old
  // file would change its time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Nothing failed; the label with a space inside, which matches as
  // written, is named once at start. (Checked before the stop, which logs
  // the pass it may cut off: a page request has just been counted.)
  EXPECT_TRUE(std::regex_match(
      service.Stderr(),
      std::regex(R"(time=\S+ level=WARN msg=config err="LABELS entry \\"dog <&>\\" holds white )"
                 R"(space; only commas separate labels"\n)")))
      << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(EndToEndTest, SnapshotsAreAttachedAsBase64) {
  // The id comes back in the picture, whose text is jpeg-5, so the test also sees that the
  // snapshot belongs to this detection. Its 12 bytes make 16 base64 characters without padding.
  ASSERT_TRUE(host_.Add({.id = 5, .time_ms = NowMs() - 1000}));
  auto env = Env();
  env["INCLUDE_SNAPSHOT"] = "true";
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(webhook_.WaitForDeliveries(1, kWait));
  // "\xff\xd8\xff\xe0jpeg-5\xff\xd9" in standard base64.
  EXPECT_NE(webhook_.Deliveries()[0].body.find(R"(,"evidence_jpeg_base64":"/9j/4GpwZWctNf/Z"})"),
            std::string::npos)
      << webhook_.Deliveries()[0].body;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(EndToEndTest, RestartContinuesAfterTheLastSavedDetection) {
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1}));
  {
    // The inner block ends the first service before the second one starts on the same state
    // folder.
    ServiceProcess service(PELORIN_BINARY, Env());
    ASSERT_TRUE(webhook_.WaitForDeliveries(2, kWait));
    ASSERT_TRUE(WaitUntil([&] {
      return ReadFileText(CursorPath()).find("\"after_id\":\"2\"") != std::string::npos;
    }));
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(kWait), 0);
  }
  // Older than the look-back: only the stored cursor can lead to it.
  ASSERT_TRUE(host_.Add({.id = 3, .time_ms = t + 2}));
  auto env = Env();
  env["LOOKBACK_SECONDS"] = "0";
  ServiceProcess service(PELORIN_BINARY, env);
  // The webhook keeps what it got from both runs, so the third delivery is the first one of the
  // second run.
  ASSERT_TRUE(webhook_.WaitForDeliveries(3, kWait));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  std::vector<std::string> ids;
  for (const auto& d : webhook_.Deliveries()) ids.push_back(DeliveryId(d));
  // Equality shows both halves: detection 3 was found through the cursor, and 1 and 2 were not
  // sent a second time.
  EXPECT_EQ(ids, (std::vector<std::string>{"cam-7:detection:1", "cam-7:detection:2",
                                           "cam-7:detection:3"}));
}

TEST_F(EndToEndTest, StoredCursorOfAnotherCameraIsSetAside) {
  // This cursor would be followed from time 0 if its camera were ignored, and detection 1, an hour
  // old, would then be delivered too.
  ASSERT_TRUE(testing_support::WriteFileText(
      CursorPath(),
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-8","mode":"ingest"},"from_ms":0})"
      "\n"));
  const std::int64_t now = NowMs();
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = now - 3'600'000}));  // before the 60 s look-back
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = now - 10'000}));
  ServiceProcess service(PELORIN_BINARY, Env());
  ASSERT_TRUE(webhook_.WaitForDeliveries(1, kWait));
  // The file now names cam-7, so the cursor of the other camera has been replaced on disk and not
  // just passed over in memory.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileText(CursorPath()).find("\"camera_id\":\"cam-7\"") != std::string::npos;
  }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  ASSERT_EQ(webhook_.Deliveries().size(), 1u);
  EXPECT_EQ(DeliveryId(webhook_.Deliveries()[0]), "cam-7:detection:2");
}

TEST_F(EndToEndTest, RefusedPostIsReportedAndOfferedAgainWithTheSameDeliveryId) {
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1}));
  ASSERT_TRUE(host_.Add({.id = 3, .time_ms = t + 2}));
  const std::string not_ready =
      R"({"ready":false,"health":"detection delivery failed; check support logs"})";
  // Looks for the exact heartbeat body that reports the failure. The responder asks it anew at
  // each delivery, so the refusals last as long as the report takes, with no fixed time in the
  // test.
  auto reported = [&] {
    for (const auto& hb : host_.HeartbeatBodies()) {
      if (hb == not_ready) return true;
    }
    return false;
  };
  // Detection 2 is refused until a heartbeat has reported the failure.
  webhook_.SetResponder([&](const FakeWebhook::Delivery& d) {
    return DeliveryId(d) == "cam-7:detection:2" && !reported() ? 503 : 204;
  });
  ServiceProcess service(PELORIN_BINARY, Env());
  // Detection 3 can come last only after 2 was accepted, as a refused detection holds back those
  // behind it.
  ASSERT_TRUE(WaitUntil([&] {
    const auto ds = webhook_.Deliveries();
    return !ds.empty() && DeliveryId(ds.back()) == "cam-7:detection:3";
  }));
  EXPECT_TRUE(service.WaitForStderr("level=WARN msg=poll err=\"post webhook: HTTP 503\"\n", kWait));
  // Health has to recover as well: the latest heartbeat reports ready again once the deliveries go
  // through.
  EXPECT_TRUE(WaitUntil([&] {
    return host_.HeartbeatBodies().back() ==
           R"({"ready":true,"health":"detection delivery active"})";
  }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  const auto deliveries = webhook_.Deliveries();
  // The least possible is four: detection 1, at least one refused try of 2, the accepted try of 2,
  // and 3.
  ASSERT_GE(deliveries.size(), 4u);
  EXPECT_EQ(DeliveryId(deliveries.front()), "cam-7:detection:1");
  EXPECT_EQ(deliveries[1].status, 503);
  // Every attempt for detection 2 carries the same id and body; 1 is not sent again.
  for (std::size_t i = 1; i + 1 < deliveries.size(); ++i) {
    EXPECT_EQ(DeliveryId(deliveries[i]), "cam-7:detection:2");
    EXPECT_EQ(deliveries[i].body, deliveries[1].body);
  }
  // The last delivery is detection 3, so the one before it is the try of detection 2 that was
  // accepted.
  EXPECT_EQ(deliveries[deliveries.size() - 2].status, 204);
}

TEST_F(EndToEndTest, UnwritableStateDirectoryDeliversAgainAtEveryPass) {
  // Root may write to a folder whatever its mode, so the service has to run as another user for
  // the save to fail, and just root can start it that way.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  if (!ExecutableAs(65534, 65534, PELORIN_BINARY)) {
    GTEST_SKIP() << "the build folder is not reachable for user nobody";
  }
  // The service runs as nobody; the folder stays root's and read-only to it.
  ASSERT_EQ(chmod(state_.path().c_str(), 0755), 0);
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 1000}));
  ServiceProcess service(PELORIN_BINARY, {.env = Env(), .uid = 65534, .gid = 65534});
  // The second delivery is the same detection again: its cursor could not be saved, so the next
  // pass starts from the old place.
  ASSERT_TRUE(webhook_.WaitForDeliveries(2, kWait)) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("msg=poll", kWait));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  const std::string log = service.Stderr();
  const auto save = log.find("level=WARN msg=\"save cursor\" err=\"create cursor file: ");
  const auto poll = log.find("level=WARN msg=poll err=\"create cursor file: ");
  EXPECT_NE(save, std::string::npos) << log;
  EXPECT_NE(poll, std::string::npos) << log;
  // Both lines carry the same cause. The failed save is logged first, then the pass that ended
  // because of it.
  EXPECT_LT(save, poll);
  for (const auto& d : webhook_.Deliveries()) EXPECT_EQ(DeliveryId(d), "cam-7:detection:1");
}

// A save killed before its rename leaves ".cursor-<digits>"; the next start
// removes such files and nothing else.
TEST_F(EndToEndTest, StartRemovesOnlyTheLeftoversOfKilledSaves) {
  // The first two names are leftovers and must go. The others each miss the pattern by a little: a
  // suffix after the digits, a letter before them, no leading dot, or another name altogether.
  for (const char* name :
       {".cursor-3081996", ".cursor-0", ".cursor-12.bak", ".cursor-x1", "cursor-55", "notes.txt"}) {
    ASSERT_TRUE(testing_support::WriteFileText(state_.path() + "/" + name, "{}\n"));
  }
  ServiceProcess service(PELORIN_BINARY, Env());
  // The first page request comes after the start-up's clean-up.
  ASSERT_TRUE(WaitUntil([&] { return !host_.PageQueries().empty(); }));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state_.path())) {
    names.insert(e.path().filename().string());
  }
  // The set is exact, so it also shows that a service with no detections to pass has written no
  // cursor file.
  EXPECT_EQ(names,
            (std::set<std::string>{".cursor-12.bak", ".cursor-x1", "cursor-55", "notes.txt"}));
  EXPECT_EQ(service.Stderr(), "");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(EndToEndTest, StateDirectoryThatIsADanglingLinkIsReportedSo) {
  const std::string link = state_.path() + "/state";
  // The target is never created, as with a disk that is not mounted.
  std::filesystem::create_directory_symlink(state_.path() + "/unmounted", link);
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 1000}));
  auto env = Env();
  env["TESK_PLUGIN_STATE_DIR"] = link;
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(service.WaitForStderr("msg=poll", kWait));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  // The log puts the error in quotes, so the quotes around the link's target appear with a
  // backslash before each.
  const std::string cause = "create cursor directory: " + link +
                            " is a dangling symbolic link to \\\"" + state_.path() +
                            "/unmounted\\\"\"";
  EXPECT_NE(service.Stderr().find("level=WARN msg=\"save cursor\" err=\"" + cause + "\n"),
            std::string::npos)
      << service.Stderr();
  // Creating the target would hide the missing disk and put the state in the wrong place.
  EXPECT_FALSE(std::filesystem::exists(state_.path() + "/unmounted"));
}

TEST_F(EndToEndTest, BacklogDrainsAThousandDetectionsPerPass) {
  const std::int64_t t = NowMs() - 30'000;
  // Times rise by 1 ms with the id, so the feed order is the order of the ids, and the last one
  // still lies more than 25 s in the past when t is taken.
  for (int i = 1; i <= 2500; ++i) ASSERT_TRUE(host_.Add({.id = i, .time_ms = t + i}));
  std::string cursor_at_1001;
  webhook_.SetResponder([&](const FakeWebhook::Delivery& d) {
    // The first pass must have ended, and saved, before detection 1001 is sent.
    if (DeliveryId(d) == "cam-7:detection:1001") cursor_at_1001 = ReadFileText(CursorPath());
    return 204;
  });
  auto env = Env();
  // An hour of look-back keeps the oldest detections in reach however long the start takes on a
  // slow machine.
  env["LOOKBACK_SECONDS"] = "3600";
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(webhook_.WaitForDeliveries(2500, 180s))
      << webhook_.Deliveries().size() << " deliveries; " << host_.page_request_count() << " pages; "
      << service.Stderr();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  // The first pass stopped after 1000 detections and saved its place there, instead of running on
  // through all 2500.
  EXPECT_NE(cursor_at_1001.find("\"after_id\":\"1000\""), std::string::npos) << cursor_at_1001;
  const auto deliveries = webhook_.Deliveries();
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(DeliveryId(deliveries[i]), "cam-7:detection:" + std::to_string(i + 1));
  }
}

TEST_F(EndToEndTest, SigtermDuringAHangingPostSavesProgressAndExits0) {
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1}));
  // The first post is answered; from the second on the webhook accepts the request and gives no
  // answer.
  webhook_.SetHangFrom(2);
  ServiceProcess service(PELORIN_BINARY, Env());
  // Waits for the hanging post to arrive, so the signal reaches the service in the middle of it.
  ASSERT_TRUE(WaitUntil([&] { return webhook_.arrived() >= 2; }));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_NE(service.Stderr().find("level=WARN msg=poll err=\"post webhook: context canceled\""),
            std::string::npos)
      << service.Stderr();
  // Detection 1 is recorded and 2 is not, as its post had no answer. The next start would
  // therefore offer 2 again and leave 1 alone.
  EXPECT_NE(ReadFileText(CursorPath()).find("\"after_id\":\"1\""), std::string::npos);
}

TEST_F(EndToEndTest, PassLongerThanTheIntervalIsFollowedAtOnce) {
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 1000}));
  // The first post takes 5 s, longer than the 4 s interval: the tick at 4 s
  // falls due during the pass, the next one at 8 s.
  std::atomic<bool> first{true};
  // exchange returns true for one caller alone, so just the first post sleeps and later ones are
  // answered at once.
  webhook_.SetResponder([&first](const FakeWebhook::Delivery&) {
    if (first.exchange(false)) std::this_thread::sleep_for(5s);
    return 204;
  });
  auto env = Env();
  env["POLL_SECONDS"] = "4";
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(WaitUntil([&] { return host_.page_request_count() >= 2; }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);
  // The held tick starts the next pass as soon as the long one ends (about
  // 5 s), not at the following grid point (8 s, some 3 s later); the bound
  // leaves a slow machine most of that gap.
  const auto answered = webhook_.Deliveries().at(0).answered;
  const auto second_pass = host_.PageQueryTimes().at(1);
  EXPECT_LT(second_pass - answered, 2s);
}

// Random webhook failures and SIGKILLs at random moments: every kept
// detection still arrives, and first receptions follow the feed order.
TEST_F(EndToEndTest, ChaosKeepsEveryKeptDetectionInOrder) {
  // The labels are drawn before a service runs, so the same seed gives the same kept detections.
  // The refusals and pauses share the generator across threads, so they also depend on timing.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  const std::int64_t t = NowMs() - 50'000;
  std::vector<std::int64_t> kept;
  for (int i = 1; i <= 120; ++i) {
    // Keeps two of three on average; the rest get a label that the filter drops, so the cursor has
    // to move over gaps.
    const bool keep = rng() % 3 != 0;
    ASSERT_TRUE(host_.Add({.id = i, .time_ms = t + i * 10, .label = keep ? "person" : "car"}));
    if (keep) kept.push_back(i);
  }
  std::mutex rng_mu;
  webhook_.SetResponder([&](const FakeWebhook::Delivery&) {
    // The generator is not made for use by several threads, and the webhook may call this while
    // the test draws a pause below.
    std::lock_guard lock(rng_mu);
    return rng() % 5 == 0 ? 503 : 204;
  });
  auto env = Env();
  env["LABELS"] = "person";
  for (int run = 0; run < 5; ++run) {
    ServiceProcess service(PELORIN_BINARY, env);
    std::uniform_int_distribution<int> pause_ms(50, 1500);
    int pause;
    {
      std::lock_guard lock(rng_mu);
      pause = pause_ms(rng);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    // SIGKILL cannot be caught, so the service gets no chance to save on its way out. The next run
    // has just what earlier saves left on disk.
    service.Signal(SIGKILL);
    ASSERT_EQ(service.Wait(kWait), -SIGKILL);
  }
  ServiceProcess service(PELORIN_BINARY, env);
  auto all_accepted = [&] {
    std::set<std::string> accepted;
    for (const auto& d : webhook_.Deliveries()) {
      // Refused tries are in the list too, so a detection counts once one of its tries was
      // answered with 204.
      if (d.status == 204) accepted.insert(DeliveryId(d));
    }
    for (std::int64_t id : kept) {
      if (!accepted.count("cam-7:detection:" + std::to_string(id))) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(all_accepted, 180s));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kWait), 0);

  std::vector<std::string> first_seen;
  std::set<std::string> seen;
  for (const auto& d : webhook_.Deliveries()) {
    // Repeats are allowed: a kill after the webhook accepted a detection but before the cursor was
    // saved makes the next run send it again. Keeping first sightings turns 1, 2, 2, 3 into 1, 2,
    // 3.
    if (seen.insert(DeliveryId(d)).second) first_seen.push_back(DeliveryId(d));
  }
  std::vector<std::string> expected;
  for (std::int64_t id : kept) expected.push_back("cam-7:detection:" + std::to_string(id));
  // Fails if a kept detection is missing, if one arrives ahead of an earlier one, or if a dropped
  // one was sent.
  EXPECT_EQ(first_seen, expected);
}

}  // namespace
}  // namespace pelorin_test
