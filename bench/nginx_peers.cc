/*
 * Writes a pass's pages, snapshot and configuration into a directory of its own, then runs nginx
 * on them and waits until both HTTPS ports accept connections. Start hands out an object only once
 * the server is up; that object owns the directory and the process, and its destructor stops nginx
 * before the files go. Config and Start each number the page files by walking the same sorted map,
 * so the two loops must stay in step.
 */
#include "bench/nginx_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "testing/file_text.h"
#include "testing/listening_port.h"
#include "testing/wait_until.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

// Tries a bare TCP connect without a TLS handshake, which is enough to tell that something listens
// on the loopback port.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Maps each after_id to its page file by position in the sorted map: "" is page-0.json, "100"
// page-1.json, "200" page-2.json. A request without after_id leaves $arg_after_id empty and so
// gets page-0.json.
std::string Config(const std::string& prefix, const testing_support::ServerCertificate& tls,
                   const NginxContent& content, int host_port, int hook_port) {
  std::string pages;
  int n = 0;
  for (const auto& [after_id, body] : content.pages) {
    pages += "    \"" + after_id + "\" page-" + std::to_string(n++) + ".json;\n";
  }
  const std::string temp = prefix + "/temp";
  // With no daemon and no master, the started process is itself the server, so signals and exit
  // checks reach it directly. The temp paths keep nginx's spooled bodies inside the prefix,
  // keepalive_requests is high enough that nginx does not close a connection in mid-pass, and
  // client_max_body_size lifts the 1 MiB default that would reject larger webhook posts with 413.
  return "daemon off;\n"
         "master_process off;\n"
         "error_log " +
         prefix +
         "/error.log warn;\n"
         "pid " +
         prefix +
         "/nginx.pid;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " +
         temp +
         "/body;\n"
         "  proxy_temp_path " +
         temp +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         temp +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         temp +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         temp +
         "/scgi;\n"
         "  keepalive_timeout 60s;\n"
         "  keepalive_requests 1000000;\n"
         "  client_max_body_size 16m;\n"
         "  ssl_certificate " +
         tls.cert_file +
         ";\n"
         "  ssl_certificate_key " +
         tls.key_file +
         ";\n"
         "  map $arg_after_id $page {\n"
         "    default empty.json;\n" +
         pages +
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(host_port) +
         " ssl;\n"
         "    root " +
         prefix +
         "/www;\n"
         "    location ~ ^/api/plugin/detections/[^/]+$ {\n"
         "      default_type application/json;\n"
         "      try_files /$page =404;\n"
         "    }\n"
         "    location ~ ^/api/plugin/detections/[^/]+/[^/]+/snapshot\\.jpg$ {\n"
         "      default_type image/jpeg;\n"
         "      try_files /snapshot.jpg =404;\n"
         "    }\n"
         "    location = /api/plugin/heartbeat { return 204; }\n"
         "  }\n"
         // The webhook reads each delivery whole before it answers: nginx
         // buffers the request body (proxy_request_buffering is on) and only
         // then asks the server behind it, which answers 204. A bare
         // "return 204" would answer while the body is still on its way.
         "  upstream receiver {\n"
         "    server unix:" +
         prefix +
         "/receiver.sock;\n"
         "    keepalive 4;\n"
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(hook_port) +
         " ssl;\n"
         "    location = /hook {\n"
         "      proxy_pass http://receiver;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "    }\n"
         "  }\n"
         "  server {\n"
         "    listen unix:" +
         prefix +
         "/receiver.sock;\n"
         "    location = /hook { return 204; }\n"
         "  }\n"
         "}\n";
}

}  // namespace

base::Result<std::unique_ptr<NginxPeers>> NginxPeers::Start(
    const testing_support::ServerCertificate& tls, const NginxContent& content, int cpu) {
  // Checked first so that a missing binary gives the install hint instead of five failed starts.
  if (!std::filesystem::exists(kNginx)) {
    return base::Fail(std::string(kNginx) +
                      " is missing: bash scripts/install-deps.sh installs it");
  }
  // The constructor is private, so make_unique cannot call it. The object owns the directory from
  // here on, and prefix is valid only as long as it lives.
  std::unique_ptr<NginxPeers> peers(new NginxPeers());
  const std::string prefix = peers->prefix_.path();
  std::error_code ec;
  std::filesystem::create_directories(prefix + "/www", ec);
  std::filesystem::create_directories(prefix + "/temp", ec);
  // Counts in the same map order as Config; a different order would serve pages under the wrong
  // after_id.
  int n = 0;
  bool written = true;
  for (const auto& [after_id, body] : content.pages) {
    written = written && testing_support::WriteFileText(
                             prefix + "/www/page-" + std::to_string(n++) + ".json", body);
  }
  written = written && testing_support::WriteFileText(prefix + "/www/empty.json", "[]") &&
            testing_support::WriteFileText(prefix + "/www/snapshot.jpg", content.snapshot);
  if (!written) return base::Fail("cannot write nginx's files under " + prefix);

  // nginx cannot be given port 0: two free ports, and new ones when another
  // process took one meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int host_port = testing_support::FreeLoopbackPort();
    int hook_port = testing_support::FreeLoopbackPort();
    while (hook_port == host_port) hook_port = testing_support::FreeLoopbackPort();
    // Rewritten on each attempt, because the ports are part of the configuration.
    const std::string conf = prefix + "/nginx.conf";
    if (!testing_support::WriteFileText(conf, Config(prefix, tls, content, host_port, hook_port))) {
      return base::Fail("cannot write " + conf);
    }
    // The -e option sends errors raised before the configuration is read to the same log that the
    // final failure message quotes.
    std::vector<std::string> args{kNginx, "-p", prefix, "-c", conf, "-e", prefix + "/error.log"};
    std::string binary = kNginx;
    if (cpu >= 0) {
      // With cpu 1 the command is "taskset -c 1 /usr/sbin/nginx -p ...": the first -c is taskset's
      // CPU list, the later one nginx's configuration. taskset replaces itself with nginx, so the
      // process handle still refers to the server. Without pinning, nginx is the binary and its
      // path must leave the arguments.
      args.insert(args.begin(), {"-c", std::to_string(cpu)});
      binary = "/usr/bin/taskset";
    } else {
      args.erase(args.begin());
    }
    auto process = std::make_unique<testing_support::ServiceProcess>(
        binary, testing_support::ProcessOptions{.args = args,
                                                .env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}}});
    // An early exit also ends the wait, so a lost port costs no 30 seconds; this is why the result
    // alone does not mean that nginx serves.
    const bool up = testing_support::WaitUntil(
        [&] {
          return process->Wait(milliseconds(0)).has_value() ||
                 (Accepts(host_port) && Accepts(hook_port));
        },
        milliseconds(30000), milliseconds(10));
    if (up && process->running()) {
      peers->process_ = std::move(process);
      peers->host_port_ = host_port;
      peers->hook_port_ = hook_port;
      return peers;
    }
    // An nginx that exited may have lost a port, so the loop tries again with new ones. One still
    // running after the full wait has another problem, which new ports would not cure.
    if (process->running()) break;
  }
  return base::Fail("nginx did not start: " + testing_support::ReadFileText(prefix + "/error.log"));
}

// A failed Start leaves process_ empty, so there is nothing to stop. Otherwise nginx gets up to 30
// seconds to finish open requests while its directory still exists: process_ is declared after
// prefix_ and so is destroyed before it.
NginxPeers::~NginxPeers() {
  if (process_) {
    process_->Signal(SIGQUIT);  // nginx's graceful stop
    process_->Wait(milliseconds(30000));
  }
}

}  // namespace bench
