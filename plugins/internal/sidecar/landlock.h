// Landlock, the kernel's access control for unprivileged processes: a ruleset
// names the rights it handles and grants some of them beneath chosen paths;
// once a thread restricts itself with it, every handled right not granted is
// refused to that thread and to the threads and processes it starts, for
// good. Rulesets stack: a later one can only take rights away.
//
// The kernel's ABI version decides which rights exist; rights this kernel
// does not know are left out of a ruleset rather than refused (best effort).
#pragma once

#include <cstdint>
#include <string>

#include "plugins/internal/base/error.h"

namespace sidecar {

// File-system rights (the kernel's LANDLOCK_ACCESS_FS_* bits).
namespace fs_access {
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
// Every right of the file system, as far as this file knows them.
inline constexpr std::uint64_t kAll = (1ULL << 16) - 1;
// The rights that apply to a file (the others only to directories).
inline constexpr std::uint64_t kFileRights =
    kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
}  // namespace fs_access

// Network rights (ABI 4).
namespace net_access {
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;
}  // namespace net_access

// Scopes (ABI 6): what may not reach outside the sandbox at all.
namespace scope {
inline constexpr std::uint64_t kAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kSignal = 1ULL << 1;
}  // namespace scope

struct LandlockRights {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  std::uint64_t scoped = 0;
};

// The kernel's Landlock ABI version; 0 when the kernel has no Landlock or it
// is turned off. An error only for an answer that means neither.
[[nodiscard]] base::Result<int> LandlockAbi();

// The rights among `wanted` that ABI version `abi` knows.
LandlockRights RightsOfAbi(int abi, LandlockRights wanted);

// One ruleset, owned. Not copyable; movable.
class LandlockRuleset {
 public:
  // A ruleset that handles `handled` as far as ABI version `abi` (at least 1)
  // knows the rights.
  [[nodiscard]] static base::Result<LandlockRuleset> Create(int abi, LandlockRights handled);
  ~LandlockRuleset();
  LandlockRuleset(LandlockRuleset&& other) noexcept;
  LandlockRuleset& operator=(LandlockRuleset&& other) noexcept;
  LandlockRuleset(const LandlockRuleset&) = delete;
  LandlockRuleset& operator=(const LandlockRuleset&) = delete;

  // Grants `fs_rights` (less those not handled) beneath the directory
  // `path`, or on the file `path` (less the rights that only directories
  // have). The path is opened, following links, so the right lands on what
  // it names now. An error whose cause is the errno of the open when the
  // path cannot be opened (`open_errno` set), else of the kernel's refusal.
  [[nodiscard]] base::Status AllowPath(const std::string& path, std::uint64_t fs_rights,
                                       int* open_errno = nullptr);

  // Restricts the calling thread (and what it starts from now on). Needs
  // no_new_privs, or CAP_SYS_ADMIN.
  [[nodiscard]] base::Status RestrictSelf() const;

  int fd() const { return fd_; }
  const LandlockRights& handled() const { return handled_; }

 private:
  LandlockRuleset(int fd, LandlockRights handled) : fd_(fd), handled_(handled) {}
  int fd_ = -1;
  LandlockRights handled_;
};

}  // namespace sidecar
