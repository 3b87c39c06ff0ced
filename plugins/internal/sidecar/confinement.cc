#include "plugins/internal/sidecar/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "plugins/internal/sidecar/every_thread.h"
#include "plugins/internal/sidecar/landlock.h"
#include "plugins/internal/sidecar/syscall_filter.h"

namespace sidecar {
namespace {

constexpr std::uint64_t kReadRights = fs_access::kReadFile | fs_access::kReadDir;
// Inside the state directory: read, create, write, replace and remove files.
// No folders, links, devices, sockets or pipes, no truncating, no executing,
// no moving things in from elsewhere.
constexpr std::uint64_t kStateRights =
    kReadRights | fs_access::kWriteFile | fs_access::kMakeReg | fs_access::kRemoveFile;
// Beneath the nearest existing parent of a state directory not made yet:
// what the first save needs to make the directory and save into it, and no
// reading.
constexpr std::uint64_t kFirstSaveRights =
    fs_access::kMakeDir | fs_access::kMakeReg | fs_access::kWriteFile | fs_access::kRemoveFile;

// Read-only for every sidecar. Missing paths are skipped.
constexpr const char* kSystemReadable[] = {
    // Libraries and their data: OpenSSL's modules, the name service
    // modules, time zones, the system's certificates.
    "/usr", "/lib", "/lib32", "/lib64", "/libx32",
    // The resolver's folders where a resolver service keeps resolv.conf and
    // replaces it by renaming: a rule on the file would stay with the old one.
    "/run/systemd/resolve", "/run/resolvconf",
    // Entropy when getrandom is not there.
    "/dev/urandom", "/dev/random",
    // The process's own entries: its threads, and the memory map that
    // sanitizer runtimes read.
    "/proc/self"};

// The files of /etc that the service and its libraries open, found by
// tracing it (strace) through the test suite, the fleet benchmark and
// lookups through DNS and /etc/hosts: the resolver's and the name service's
// configuration, the local time zone, and the linker's cache, which loading
// a name service module outside the C library reads (nsswitch.conf's
// myhostname or resolve, say). Many are links (into /run, mostly); the rule
// lands on what they name. OpenSSL's configuration and the trust store are
// asked of OpenSSL (see ReadablePaths).
constexpr const char* kEtcReadable[] = {"/etc/resolv.conf", "/etc/hosts",    "/etc/nsswitch.conf",
                                        "/etc/host.conf",   "/etc/gai.conf", "/etc/localtime",
                                        "/etc/ld.so.cache"};

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// All but the last element of `path`; "." when there is none.
std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  return cut == 0 ? "/" : path.substr(0, cut);
}

bool IsDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The folder that a save into `state_dir` may write beneath: the directory
// itself, or its nearest existing parent while it does not exist. Empty
// when the way there cannot be searched (the save would fail anyway).
std::string WritableRoot(const std::string& state_dir) {
  std::string dir = state_dir;
  for (int depth = 0; depth < 256; ++depth) {
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return dir;
    }
    if (errno != ENOENT && errno != ENOTDIR) return {};
    const std::string parent = ParentOf(dir);
    if (parent == dir) return {};
    dir = parent;
  }
  return {};
}

// True for "1a2b3c4d.0" and "1a2b3c4d.r0": the names OpenSSL's directory
// lookup opens.
bool IsHashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  if (name.find_first_not_of("0123456789abcdef") != 8) return false;
  std::string_view suffix = name.substr(9);
  if (suffix.starts_with('r')) suffix.remove_prefix(1);
  return !suffix.empty() && suffix.find_first_not_of("0123456789") == std::string_view::npos;
}

bool Beneath(std::string_view path, std::string_view root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool BeneathSystemReadable(std::string_view path) {
  for (std::string_view root : {"/usr", "/lib", "/lib32", "/lib64", "/libx32"}) {
    if (Beneath(path, root)) return true;
  }
  return false;
}

// The path of what `path` names once every link on the way is followed, as
// the kernel sees it; empty when it cannot be opened. (Cheaper than
// realpath, which reads each element's link on its own.)
std::string ResolvedPath(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  char resolved[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), resolved, sizeof resolved);
  close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof resolved)) return {};
  return std::string(resolved, static_cast<std::size_t>(n));
}

// Where the hashed names in `dir` finally point, outside the folders that
// are readable anyway. The system's own directory holds some hundred links,
// mostly into /usr/share.
void AddLinkTargets(const std::string& dir, std::set<std::string>& out) {
  // Closed on every way out, an exception's included.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d.get())) {
    if (entry->d_type != DT_LNK || !IsHashedName(entry->d_name)) continue;
    const std::string target = ResolvedPath(dir + "/" + entry->d_name);
    if (!target.empty() && !BeneathSystemReadable(target)) out.insert(target);
  }
}

// OpenSSL's configuration file: OPENSSL_CONF, else its default.
std::string OpenSslConfigFile() {
  // Freed on every way out, the copy's failed allocation included.
  const std::unique_ptr<char, void (*)(char*)> file(CONF_get1_default_config_file(),
                                                    [](char* p) { OPENSSL_free(p); });
  if (file == nullptr) return {};
  return std::string(file.get());
}

// Everything read-only: the system's folders, the files of /etc, and the
// trust store wherever it is.
std::vector<std::string> ReadablePaths() {
  std::vector<std::string> paths(std::begin(kSystemReadable), std::end(kSystemReadable));
  std::set<std::string> extra;
  for (std::string file : {EnvOrEmpty("SSL_CERT_FILE"), OpenSslConfigFile(),
                           std::string(X509_get_default_cert_file())}) {
    if (!file.empty()) extra.insert(std::move(file));
  }
  // SSL_CERT_DIR is a list, separated by colons as OpenSSL reads it.
  std::string dirs = EnvOrEmpty("SSL_CERT_DIR");
  dirs += ':';
  dirs += X509_get_default_cert_dir();
  std::set<std::string> scanned;  // the default folder is often a link to another
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = ResolvedPath(dirs.substr(start, end - start));
    if (!dir.empty() && scanned.insert(dir).second) {
      extra.insert(dir);
      AddLinkTargets(dir, extra);
    }
    start = end + 1;
  }
  paths.insert(paths.end(), std::begin(kEtcReadable), std::end(kEtcReadable));
  paths.insert(paths.end(), extra.begin(), extra.end());
  return paths;
}

// A ruleset handling `handled` with read rights on `readable`,
// `write_rights` beneath `writable` (none when empty) and the state
// directory's rights in each of `also_writable`.
base::Result<LandlockRuleset> BuildRuleset(int abi, LandlockRights handled,
                                           const std::vector<std::string>& readable,
                                           const std::string& writable, std::uint64_t write_rights,
                                           const std::vector<std::string>& also_writable) {
  base::Result<LandlockRuleset> ruleset = LandlockRuleset::Create(abi, handled);
  if (!ruleset) return ruleset;
  for (const std::string& path : readable) {
    int open_errno = 0;
    base::Status s = ruleset->AllowPath(path, kReadRights, &open_errno);
    // A path that is not there, or that this user may not reach, needs no
    // rule: the process could not read it anyway.
    if (!s && open_errno == 0) return base::Fail(std::move(s).error());
  }
  if (!writable.empty()) {
    if (base::Status s = ruleset->AllowPath(writable, write_rights); !s) {
      return base::Fail(std::move(s).error());
    }
  }
  for (const std::string& path : also_writable) {
    if (base::Status s = ruleset->AllowPath(path, kStateRights); !s) {
      return base::Fail(std::move(s).error());
    }
  }
  return ruleset;
}

// `dir` as an absolute path, taken from the working directory now when it
// is relative; as given when the working directory cannot be named.
std::string Absolute(const std::string& dir) {
  if (dir.starts_with('/')) return dir;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return dir;
  std::string absolute(cwd);
  if (dir == ".") return absolute;
  if (!absolute.ends_with('/')) absolute += '/';
  return absolute + dir;
}

}  // namespace

base::Status Confinement::Apply(const std::string& state_dir,
                                const std::vector<std::string>& also_writable) {
  state_dir_ = Absolute(state_dir);
  for (const std::string& dir : also_writable) {
    if (IsDirectory(dir)) also_writable_.push_back(Absolute(dir));
  }

  // Landlock needs it; a filter too. Present since Linux 3.5.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Fail(base::Error::Wrap("no_new_privs", base::ErrnoError(errno)));
  }

  base::Result<int> abi = LandlockAbi();
  if (!abi) {
    // Refused outright, as a container's own filter may refuse Landlock's
    // calls: nothing of it applies, on any thread, as on a kernel without it.
    skipped_ = std::move(abi).error();
  } else if (const int usable = std::min(*abi, options_.highest_landlock_abi); usable > 0) {
    readable_ = ReadablePaths();
    const std::string writable = WritableRoot(state_dir_);
    narrowing_pending_ = !writable.empty() && writable != state_dir_;
    const LandlockRights handled{fs_access::kAll, net_access::kBindTcp,
                                 scope::kAbstractUnixSocket | scope::kSignal};
    base::Result<LandlockRuleset> ruleset =
        BuildRuleset(usable, handled, readable_, writable,
                     narrowing_pending_ ? kFirstSaveRights : kStateRights, also_writable_);
    if (!ruleset) return base::Fail(std::move(ruleset).error());
    if (base::Status s = RestrictEveryThread(*ruleset); !s) return s;
    landlock_abi_ = usable;
  }

  if (SyscallFilterAvailable()) {
    if (base::Status s = InstallSyscallAllowList(options_.off_list); !s) return s;
  }
  return {};
}

base::Status Confinement::AfterSave() {
  if (!narrowing_pending_ || !IsDirectory(state_dir_)) return {};
  narrowing_pending_ = false;
  // Only the file system: the first layer's network and scope rules stay.
  const LandlockRights handled{fs_access::kAll, 0, 0};
  base::Result<LandlockRuleset> ruleset =
      BuildRuleset(landlock_abi_, handled, readable_, state_dir_, kStateRights, also_writable_);
  if (!ruleset) return base::Fail(std::move(ruleset).error());
  return RestrictEveryThread(*ruleset);
}

}  // namespace sidecar
