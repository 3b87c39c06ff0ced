/*
 * Wraps the Landlock system calls in an owned ruleset descriptor. The ABI version from the kernel
 * goes into Create, which trims the requested rights to what that version knows and remembers the
 * result. AllowPath trims its grants against that remembered set, and RestrictSelf comes last,
 * since the thread is bound by the rules present at that moment.
 */
#include "plugins/internal/sidecar/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sidecar {
namespace {

// The ruleset's attributes as kernels of ABI 6 and later read them; older
// kernels accept the longer record as long as the fields they do not know
// are zero. (Debian 12's headers stop at ABI 2.)
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

long CreateRuleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

base::Error Failed(std::string_view step, int err) {
  return base::Error::Wrap(step, base::ErrnoError(err));
}

}  // namespace

base::Result<int> LandlockAbi() {
  // With the version flag, a null record and size 0, the call returns the ABI number and creates
  // no ruleset.
  const long abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi >= 1) return static_cast<int>(abi);
  // ENOSYS: not built into the kernel; EOPNOTSUPP: built in but not enabled
  // at boot (not in the lsm= list).
  if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;
  return base::Fail(Failed("landlock version", errno));
}

LandlockRights RightsOfAbi(int abi, LandlockRights wanted) {
  // kMakeSym is bit 12, so this gives (1 << 13) - 1 = 0x1fff, bits 0 to 12.
  std::uint64_t fs = (fs_access::kMakeSym << 1) - 1;  // ABI 1
  if (abi >= 2) fs |= fs_access::kRefer;
  if (abi >= 3) fs |= fs_access::kTruncate;
  if (abi >= 5) fs |= fs_access::kIoctlDev;
  const std::uint64_t net = abi >= 4 ? net_access::kBindTcp | net_access::kConnectTcp : 0;
  const std::uint64_t scoped = abi >= 6 ? scope::kAbstractUnixSocket | scope::kSignal : 0;
  return {wanted.fs & fs, wanted.net & net, wanted.scoped & scoped};
}

base::Result<LandlockRuleset> LandlockRuleset::Create(int abi, LandlockRights handled) {
  // Kept in trimmed form, so AllowPath later drops the same unknown rights.
  handled = RightsOfAbi(abi, handled);
  const RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  const long fd = CreateRuleset(&attr, sizeof attr, 0);
  if (fd < 0) return base::Fail(Failed("create landlock ruleset", errno));
  return LandlockRuleset(static_cast<int>(fd), handled);
}

LandlockRuleset::~LandlockRuleset() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so its destructor closes nothing.
LandlockRuleset::LandlockRuleset(LandlockRuleset&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), handled_(other.handled_) {}

LandlockRuleset& LandlockRuleset::operator=(LandlockRuleset&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    handled_ = other.handled_;
  }
  return *this;
}

base::Status LandlockRuleset::AllowPath(const std::string& path, std::uint64_t fs_rights,
                                        int* open_errno) {
  // Cleared first, so a non-zero value after a failure means the open itself failed.
  if (open_errno != nullptr) *open_errno = 0;
  // O_PATH only names the object, so no read permission on it is needed.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (open_errno != nullptr) *open_errno = err;
    return base::Fail(Failed("open " + path, err));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(Failed("stat " + path, err));
  }
  std::uint64_t rights = fs_rights & handled_.fs;
  // The kernel refuses directory rights on a file. For example, kReadFile | kReadDir (4 | 8) on a
  // regular file becomes 4.
  if (!S_ISDIR(st.st_mode)) rights &= fs_access::kFileRights;
  if (rights == 0) {  // nothing this ruleset handles: nothing to grant
    close(fd);
    return {};
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  const long r = syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  // Saved before close, which may overwrite errno. The rule keeps its own hold on the file, so the
  // descriptor can go.
  const int err = errno;
  close(fd);
  if (r != 0) return base::Fail(Failed("landlock rule for " + path, err));
  return {};
}

base::Status LandlockRuleset::RestrictSelf() const {
  if (syscall(SYS_landlock_restrict_self, fd_, 0) != 0) {
    return base::Fail(Failed("landlock restrict", errno));
  }
  return {};
}

}  // namespace sidecar
