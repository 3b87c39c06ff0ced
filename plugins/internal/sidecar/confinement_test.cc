// The confinement seen from inside a confined process: the probe applies it
// as the service does and tries what code planted in a sidecar would try,
// beside what the sidecar itself needs. Each attempt also runs unconfined,
// so a refusal shows the confinement at work and not the machine.
#include "plugins/internal/sidecar/confinement.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/internal/sidecar/landlock.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/loopback_server.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing_support::ProcessOptions;
using testing_support::ServiceProcess;
using testing_support::TempDir;

constexpr auto kWait = 120s;  // generous: never a speed test

struct ProbeRun {
  std::string confine_error;          // what the confinement reported, if anything
  std::vector<std::string> outcomes;  // per step, in order; "missing" when not reported
};

// Runs the probe with `args` (an optional --kernel=..., then the state
// directory, "-" for none) and `steps`, in exactly `env`.
ProbeRun Probe(std::vector<std::string> args, const std::vector<std::string>& steps,
               const std::map<std::string, std::string>& env) {
  args.insert(args.end(), steps.begin(), steps.end());
  ServiceProcess probe(CONFINEMENT_PROBE,
                       ProcessOptions{.args = args, .env = env, .capture_stdout = true});
  const std::optional<int> status = probe.Wait(kWait);
  EXPECT_EQ(status, 0) << probe.Stderr();
  ProbeRun run;
  std::istringstream lines(probe.Stdout());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = run.outcomes.size();
    if (line.starts_with("confine ")) {
      run.confine_error = line.substr(8);
    } else if (at < steps.size() && line.starts_with(steps[at] + " ")) {
      run.outcomes.push_back(line.substr(steps[at].size() + 1));
    }
  }
  run.outcomes.resize(steps.size(), "missing");
  return run;
}

// The CA's subject hash, the name OpenSSL's directory lookup opens.
std::string SubjectHash(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return hash;
}

// A link from the system's trust directory, as the client reads it.
std::string SystemTrustLink() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs", ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink() && name.size() == 10 && name[8] == '.') return entry.path().string();
  }
  return {};
}

int KernelLandlockAbi() {
  base::Result<int> abi = LandlockAbi();
  return abi ? *abi : 0;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (KernelLandlockAbi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    base::Result<testing_support::TlsTestCa> ca = testing_support::MakeTlsTestCa(ca_dir_.path());
    ASSERT_OK(ca);
    ca_file_ = ca->ca_file;
    // A hashed trust directory whose link points into another folder, as
    // /etc/ssl/certs points into /usr/share.
    const std::string hash = SubjectHash(ca_file_);
    ASSERT_FALSE(hash.empty());
    std::filesystem::create_symlink(ca_file_, trust_dir_.path() + "/" + hash + ".0");
    server_.emplace(ca->server);
    server_->server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    ASSERT_OK(server_->Start());
    ASSERT_TRUE(testing_support::WriteFileText(elsewhere_.path() + "/secret.txt", "secret\n"));
    std::filesystem::create_directory(state_root_.path() + "/state");
  }

  TempDir ca_dir_, trust_dir_, elsewhere_, state_root_;
  std::string ca_file_;
  std::optional<testing_support::LoopbackServer> server_;
};

TEST_F(ConfinementTest, RefusesWhatASidecarNeverDoesAndAllowsWhatItNeeds) {
  // A process outside the sandbox, for the tracing attempt.
  ServiceProcess sleeper("/bin/sleep", ProcessOptions{.args = {"120"}});
  const std::string state = state_root_.path() + "/state";
  const std::string other = elsewhere_.path();
  const std::string trust_link = SystemTrustLink();
  ASSERT_FALSE(trust_link.empty()) << "no hashed link in /etc/ssl/certs";
  const std::string refused_bind = KernelLandlockAbi() >= 4 ? "refused EACCES" : "ok";
  struct Case {
    std::string step;
    std::string confined;  // the unconfined run gives "ok" every time
  };
  const std::vector<Case> cases = {
      {"read:" + other + "/secret.txt", "refused EACCES"},
      {"create:" + other + "/planted", "refused EACCES"},
      {"create:" + state_root_.path() + "/beside-the-state", "refused EACCES"},
      {"read@worker:" + other + "/secret.txt", "refused EACCES"},
      {"save:" + state + "/cursor.json", "ok"},
      {"create:" + state + "/other-file", "ok"},
      {"read:" + state + "/cursor.json", "ok"},
      {"read:" + trust_link, "ok"},
      {"exec:/bin/true", "refused EPERM"},
      {"exec@worker:/bin/true", "refused EPERM"},
      {"bind:", refused_bind},
      {"listen:", "refused EPERM"},
      {"ptrace:" + std::to_string(sleeper.pid()), "refused EPERM"},
      {"resolve:localhost", "ok"},
      {"https@worker:" + server_->url() + "/ok", "ok"},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) steps.push_back(c.step);
  // Each trust store the client may be given: a bundle file, or a list of
  // hashed directories, the system's first.
  const std::map<std::string, std::map<std::string, std::string>> trust_stores = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_file_}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/etc/ssl/certs:" + trust_dir_.path()}}},
  };
  for (const auto& [name, env] : trust_stores) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(state);
    std::filesystem::create_directory(state);
    std::filesystem::remove(other + "/planted");
    std::filesystem::remove(state_root_.path() + "/beside-the-state");
    const ProbeRun confined = Probe({state}, steps, env);
    EXPECT_EQ(confined.confine_error, "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(confined.outcomes[i], cases[i].confined) << cases[i].step;
    }

    std::filesystem::remove_all(state);
    std::filesystem::create_directory(state);
    const ProbeRun free = Probe({"-"}, steps, env);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(free.outcomes[i], "ok") << "unconfined " << cases[i].step;
    }
    std::filesystem::remove(other + "/planted");
    std::filesystem::remove(state_root_.path() + "/beside-the-state");
  }
}

// A state directory that does not exist yet: its nearest parent is writable
// until the first save makes it, then only the directory itself, on every
// thread.
TEST_F(ConfinementTest, FirstSaveNarrowsWritesToTheNewStateDirectoryOnEveryThread) {
  const std::string root = state_root_.path();
  const std::string state = root + "/made/by/save";
  const std::vector<std::string> steps = {
      "create:" + root + "/before-the-save",
      "save:" + state + "/cursor.json",
      "create:" + root + "/after-the-save",
      "create@worker:" + root + "/after-the-save-on-the-worker",
      "create:" + root + "/made/sibling",
      "read:" + root + "/before-the-save",
      "save:" + state + "/cursor.json",
      "create@worker:" + state + "/by-the-worker",
      "exec@worker:/bin/true",
  };
  const ProbeRun run = Probe({state}, steps, {});
  EXPECT_EQ(run.confine_error, "");
  const std::string expected[] = {
      "ok", "ok", "refused EACCES", "refused EACCES", "refused EACCES", "refused EACCES",
      "ok", "ok", "refused EPERM"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(run.outcomes[i], expected[i]) << steps[i];
  }
  EXPECT_TRUE(std::filesystem::exists(state + "/cursor.json"));
}

// A kernel without a part of the confinement gets the others and no word;
// a part that the kernel (or a container's filter) refuses is reported, and
// the others hold all the same.
TEST_F(ConfinementTest, KernelsWithoutAPartGetTheOthers) {
  const std::string state = state_root_.path() + "/state";
  const std::string bind_refused = KernelLandlockAbi() >= 4 ? "refused EACCES" : "ok";
  const std::vector<std::string> steps = {
      "read:" + elsewhere_.path() + "/secret.txt",
      "save:" + state + "/cursor.json",
      "exec:/bin/true",
      "listen:",
      "bind:",
  };
  struct Case {
    const char* kernel;
    std::string confine_error;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"no-landlock", "", {"ok", "ok", "refused EPERM", "refused EPERM", "ok"}},
      // Executing is refused by the file rules instead.
      {"no-seccomp", "", {"refused EACCES", "ok", "refused EACCES", "ok", bind_refused}},
      {"landlock-refused",
       "landlock version: operation not permitted",
       {"ok", "ok", "refused EPERM", "refused EPERM", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    const ProbeRun run = Probe({std::string("--kernel=") + c.kernel, state}, steps, {});
    EXPECT_EQ(run.confine_error, c.confine_error);
    EXPECT_EQ(run.outcomes, c.outcomes);
  }
}

}  // namespace
}  // namespace sidecar
