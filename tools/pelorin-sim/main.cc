// pelorin-sim: a local stand-in for the host's plugin API and for a webhook
// receiver, to try the service without a recorder and to test receivers.
// Prints "host <url>" and "webhook <url>" first, then one line per event;
// exits 0 after SIGINT or SIGTERM, 2 for bad options, 1 when it cannot start.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/pelorin-sim/console.h"
#include "tools/pelorin-sim/generator.h"
#include "tools/pelorin-sim/host_server.h"
#include "tools/pelorin-sim/options.h"
#include "tools/pelorin-sim/webhook_receiver.h"

namespace {

void NoOp(int) {}

// Blocks SIGINT and SIGTERM in this thread and every thread started after,
// so that only the sigwait in main takes them. A handler is installed first:
// a shell that starts the simulator in the background may have set them to
// "ignore", which would drop them.
sigset_t BlockStopSignals() {
  struct sigaction action{};
  action.sa_handler = NoOp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A receiver that hangs up must not end the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelorin_sim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::Result<Options> parsed = ParseOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "pelorin-sim: %s (see pelorin-sim --help)\n",
                 parsed.error().message().c_str());
    return 2;
  }
  const Options& opt = *parsed;
  if (opt.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }

  const sigset_t stop_signals = BlockStopSignals();
  const std::uint64_t seed = opt.seed ? *opt.seed : std::random_device{}();
  const LineSink out = StdoutSink();

  const std::unique_ptr<testing_support::FakeHost> host =
      MakeHost(opt.cameras, {opt.token, opt.verbose, opt.camera_tokens}, out);
  WebhookReceiver webhook({opt.secret, opt.fail_rate, opt.save_snapshots, seed + 1}, out);
  DetectionGenerator generator({opt.cameras, opt.rate, opt.labels, opt.sources, seed},
                               host->feed());

  if (base::Status s = host->Start(opt.host_port); !s) {
    std::fprintf(stderr, "pelorin-sim: host API: %s\n", s.error().message().c_str());
    return 1;
  }
  if (base::Status s = webhook.Start(opt.webhook_port); !s) {
    std::fprintf(stderr, "pelorin-sim: webhook: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("host %s\nwebhook %s\n", host->url().c_str(), webhook.url().c_str());
  std::fflush(stdout);

  out("cameras " + Join(opt.cameras) + ", " + Number(opt.rate) + " detection(s) per second each" +
      ", labels " + Join(opt.labels) + ", sources " + Join(opt.sources));
  const std::string tokens = !opt.camera_tokens.empty() ? "host token per camera required"
                             : opt.token.empty()        ? "host token not checked"
                                                        : "host token required";
  out(tokens + ", webhook signatures " + (opt.secret.empty() ? "not checked" : "checked") +
      (opt.fail_rate > 0 ? ", failing " + Number(opt.fail_rate * 100) + "% of deliveries with 503"
                         : "") +
      (opt.save_snapshots.empty() ? "" : ", snapshots saved in " + opt.save_snapshots));
  generator.Start();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  out(std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  generator.Stop();
  host->Stop();
  webhook.Stop();
  return 0;
}
