// Debian's nginx as the host and the webhook of one pass, started by the
// benchmark with a prefix of its own on two loopback ports, over HTTPS:
// the pass's pages and one snapshot served as static files, every webhook
// POST read whole and then answered 204, connections kept alive. A real server, written
// independently of the service's client and of the in-process peers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plugins/internal/base/error.h"
#include "testing/loopback_server.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"

namespace bench {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

struct NginxContent {
  // Page bodies by the after_id of their request ("" for the first page);
  // any other page request gets "[]".
  std::map<std::string, std::string> pages;
  std::string snapshot;  // every detection's
};

class NginxPeers {
 public:
  // Runs nginx as one process; pinned to `cpu` when it is not negative.
  static base::Result<std::unique_ptr<NginxPeers>> Start(
      const testing_support::ServerCertificate& tls, const NginxContent& content, int cpu);
  ~NginxPeers();
  NginxPeers(const NginxPeers&) = delete;
  NginxPeers& operator=(const NginxPeers&) = delete;

  std::string host_url() const { return "https://127.0.0.1:" + std::to_string(host_port_); }
  std::string hook_url() const {
    return "https://127.0.0.1:" + std::to_string(hook_port_) + "/hook";
  }

 private:
  NginxPeers() = default;

  testing_support::TempDir prefix_;
  std::unique_ptr<testing_support::ServiceProcess> process_;
  int host_port_ = 0;
  int hook_port_ = 0;
};

}  // namespace bench
