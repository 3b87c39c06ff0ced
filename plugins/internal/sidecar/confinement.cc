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

#include "plugins/internal/sidecar/capabilities.h"
#include "plugins/internal/sidecar/every_thread.h"
#include "plugins/internal/sidecar/hidden_paths.h"
#include "plugins/internal/sidecar/landlock.h"
#include "plugins/internal/sidecar/sanitizers.h"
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
// myhostname or resolve, say). The whole of /etc is readable where nothing
// secret there can be read (see EtcAccess); else only these files, each
// rule on what it names at start. Where one is a link that points outside
// the folders readable anyway (resolv.conf into /run, mostly), the folder
// it points into is readable too: the tools that keep it there replace it
// by renaming. OpenSSL's configuration and the trust store are asked of
// OpenSSL (see ReadablePaths).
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

// The folder that a save into `state_dir` may write beneath: the directory
// itself, or its nearest existing parent while it does not exist. Empty
// when the way there may not be searched (the save fails anyway, and says
// so); an error for any other failure, which would otherwise show only as
// the confinement's refusal.
base::Result<std::string> WritableRoot(const std::string& state_dir) {
  std::string dir = state_dir;
  for (int depth = 0; depth < 256; ++depth) {
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return dir;
    }
    if (errno == EACCES) return std::string();
    if (errno != ENOENT && errno != ENOTDIR) {
      const int err = errno;
      std::string step = "state directory " + state_dir;
      step += ": open ";
      step += dir;
      return base::Fail(base::Error::Wrap(step, base::ErrnoError(err)));
    }
    const std::string parent = ParentOf(dir);
    if (parent == dir) return std::string();
    dir = parent;
  }
  return std::string();
}

// True when the process has one thread (or, under ThreadSanitizer, one
// besides the runtime's own).
bool SingleThreaded() {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/task"), &closedir);
  if (d == nullptr) return false;
  int threads = 0;
  while (const dirent* entry = readdir(d.get())) {
    if (entry->d_name[0] != '.') ++threads;
  }
  return threads <= (kThreadSanitizer ? 2 : 1);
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

bool BeneathAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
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

// The folders that the files of /etc the service reads point into, where
// those lie outside /etc and the system's folders (NetworkManager's
// resolv.conf in /run/NetworkManager, say).
std::vector<std::string> EtcLinkFolders() {
  std::set<std::string> folders;
  for (const char* file : kEtcReadable) {
    const std::string target = ResolvedPath(file);
    if (target.empty() || Beneath(target, "/etc") || BeneathSystemReadable(target)) continue;
    folders.insert(ParentOf(target));
  }
  std::vector<std::string> out(folders.begin(), folders.end());
  for (const char* dir : {"/run/systemd/resolve", "/run/resolvconf"}) {
    if (!BeneathAny(dir, out)) out.emplace_back(dir);
  }
  return out;
}

// Everything read-only: the system's folders, /etc (the whole folder and
// the folders its resolver files point into when `whole_etc`, else its
// files one by one), and the trust store wherever it is.
std::vector<std::string> ReadablePaths(bool whole_etc) {
  std::vector<std::string> paths(std::begin(kSystemReadable), std::end(kSystemReadable));
  if (whole_etc) {
    paths.emplace_back("/etc");
    for (std::string& dir : EtcLinkFolders()) paths.push_back(std::move(dir));
  } else {
    paths.insert(paths.end(), std::begin(kEtcReadable), std::end(kEtcReadable));
    paths.insert(paths.end(), {"/run/systemd/resolve", "/run/resolvconf"});
  }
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
  for (const std::string& path : extra) {
    if (!BeneathAny(path, paths)) paths.push_back(path);
  }
  return paths;
}

// What a process that reads past file permissions must not see beneath
// the folders of `readable` that hold configuration (not the system's
// libraries), and `also_hidden`.
base::Result<std::vector<std::string>> Secrets(const std::vector<std::string>& readable,
                                               const std::vector<std::string>& also_hidden) {
  std::vector<std::string> secrets;
  for (const std::string& root : readable) {
    if (BeneathSystemReadable(root) || root.starts_with("/dev/") || root == "/proc/self") {
      continue;
    }
    if (!IsDirectory(root)) continue;
    base::Result<std::vector<std::string>> found = UnreadableByOthers(root);
    if (!found) return found;
    secrets.insert(secrets.end(), found->begin(), found->end());
  }
  for (const std::string& path : also_hidden) {
    if (!path.empty()) secrets.push_back(Absolute(path));
  }
  return secrets;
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

}  // namespace

base::Status Confinement::Apply(const std::string& state_dir,
                                const std::vector<std::string>& also_writable,
                                const std::vector<std::string>& also_hidden) {
  state_dir_ = Absolute(state_dir);
  for (const std::string& dir : also_writable) {
    if (IsDirectory(dir)) also_writable_.push_back(Absolute(dir));
  }
  base::Result<std::string> writable = WritableRoot(state_dir_);
  if (!writable) return base::Fail(std::move(writable).error());

  base::Result<int> abi = LandlockAbi();
  int usable = 0;
  if (!abi) {
    // Refused outright, as a container's own filter may refuse Landlock's
    // calls: nothing of it applies, on any thread, as on a kernel without it.
    skipped_ = std::move(abi).error();
  } else {
    usable = std::min(*abi, options_.highest_landlock_abi);
  }

  // Steps that need a capability come first, while the process still holds
  // them: hiding what only root may read, where the whole of /etc becomes
  // readable.
  if (usable > 0) {
    readable_ = ReadablePaths(true);
    if (ReadsPastFilePermissions()) {
      base::Status hidden = HideSecrets(readable_, also_hidden);
      if (!hidden) {
        readable_ = ReadablePaths(false);
        etc_file_by_file_ = base::Error::Wrap(
            "/etc is read file by file (files replaced there while it runs are not followed)",
            std::move(hidden).error());
      }
    }
    if (base::Status s = InstallRestrictHandler(); !s) return s;
  }
  if (base::Status s = DropCapabilities(); !s) return s;

  // Landlock needs it; a filter too. Present since Linux 3.5.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Fail(base::Error::Wrap("no_new_privs", base::ErrnoError(errno)));
  }
  // The filter before any file rule: from here on no thread can start a
  // process that would keep rights the rules take away.
  if (SyscallFilterAvailable()) {
    if (base::Status s =
            InstallSyscallAllowList(options_.off_list, usable > 0 ? RestrictSignal() : 0);
        !s) {
      return s;
    }
  }

  if (usable > 0) {
    narrowing_pending_ = !writable->empty() && *writable != state_dir_;
    const LandlockRights handled{fs_access::kAll, net_access::kBindTcp,
                                 scope::kAbstractUnixSocket | scope::kSignal};
    base::Result<LandlockRuleset> ruleset =
        BuildRuleset(usable, handled, readable_, *writable,
                     narrowing_pending_ ? kFirstSaveRights : kStateRights, also_writable_);
    if (!ruleset) return base::Fail(std::move(ruleset).error());
    if (base::Status s = RestrictEveryThread(*ruleset); !s) return s;
    landlock_abi_ = usable;
  }
  return {};
}

base::Status Confinement::HideSecrets(const std::vector<std::string>& readable,
                                      const std::vector<std::string>& also_hidden) {
  if (!MayMount()) return base::Fail("hiding what only root may read needs CAP_SYS_ADMIN");
  if (!SingleThreaded()) {
    return base::Fail("hiding what only root may read needs a process of one thread");
  }
  base::Result<std::vector<std::string>> secrets = Secrets(readable, also_hidden);
  if (!secrets) return base::Fail(std::move(secrets).error());
  return HideInPrivateNamespace(*secrets);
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
