/*
 * Finds a process's listening port by matching the socket inodes behind its open descriptors
 * against the inode column of the kernel's TCP tables. A separate helper finds an unused port by
 * letting the kernel choose one. Neither keeps state between calls, so a caller can simply ask
 * again.
 */
#include "testing/listening_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

// The inodes of the sockets that `pid` holds open ("socket:[12345]").
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened, as when the process has gone, gives an empty set, so no
  // table row can match.
  if (d == nullptr) return inodes;
  while (const dirent* e = readdir(d)) {
    char target[64];
    // readlinkat adds no terminating zero, hence the explicit length. "." and ".." are not links
    // and fail here.
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with("]")) {
      // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 kept, giving "12345".
      inodes.insert(link.substr(8, link.size() - 9));
    }
  }
  closedir(d);
  return inodes;
}

}  // namespace

std::optional<int> ListeningPort(pid_t pid) {
  const std::set<std::string> inodes = SocketInodes(pid);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || !inodes.count(inode))
        continue;  // 0A: LISTEN
      // The port is hexadecimal: "0100007F:1F90" gives 8080.
      return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // Binding with port 0 made the kernel choose; any failure leaves 0.
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace testing_support
