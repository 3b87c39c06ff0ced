/*
 * Queries and clears the calling thread's capability sets through raw capget and capset calls. The
 * two queries test bits of the effective set; the drop works from the bounding set through the
 * ambient set to the remaining three, then reads those back. The bounding set has to come first,
 * because removing from it needs CAP_SETPCAP, which capset gives up.
 */
#include "plugins/internal/sidecar/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sidecar {
namespace {

struct Sets {
  std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

base::Result<Sets> CurrentSets() {
  // Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return base::Fail(base::Error::Wrap("read capabilities", base::ErrnoError(errno)));
  }
  // Version 3 splits each set into two 32-bit words, low word first: capability 33 is bit 1 of
  // data[1] and lands on bit 33.
  auto join = [&](std::uint32_t __user_cap_data_struct::* field) {
    return std::uint64_t{data[0].*field} | std::uint64_t{data[1].*field} << 32;
  };
  return Sets{join(&__user_cap_data_struct::effective), join(&__user_cap_data_struct::permitted),
              join(&__user_cap_data_struct::inheritable)};
}

// A failed read counts as not held.
bool HoldsEffective(int cap) {
  base::Result<Sets> sets = CurrentSets();
  return sets && (sets->effective >> cap & 1) != 0;
}

// The highest capability this kernel knows (CAP_LAST_CAP of the headers may
// be older than the kernel).
int LastCapability() {
  // Probing upwards ends at the first number the kernel rejects, or at 63, the last bit a 64-bit
  // set can hold.
  int last = CAP_LAST_CAP;
  while (last < 63 && prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) ++last;
  return last;
}

base::Error Failed(const std::string& step, int err) {
  return base::Error::Wrap(step, base::ErrnoError(err));
}

}  // namespace

bool ReadsPastFilePermissions() {
  return geteuid() == 0 || HoldsEffective(CAP_DAC_OVERRIDE) || HoldsEffective(CAP_DAC_READ_SEARCH);
}

bool MayMount() { return HoldsEffective(CAP_SYS_ADMIN); }

base::Status DropCapabilities() {
  const int last = LastCapability();
  if (HoldsEffective(CAP_SETPCAP)) {
    for (int cap = 0; cap <= last; ++cap) {
      // EINVAL is a number this kernel does not know, as when the headers are newer than the
      // kernel.
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        return base::Fail(
            Failed("drop capability " + std::to_string(cap) + " from the bounding set", errno));
      }
    }
  }
  // EINVAL: a kernel without ambient capabilities (before 4.3) has none.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return base::Fail(Failed("clear ambient capabilities", errno));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    return base::Fail(Failed("drop capabilities", errno));
  }
  base::Result<Sets> left = CurrentSets();
  if (!left) return base::Fail(std::move(left).error());
  if (left->effective != 0 || left->permitted != 0 || left->inheritable != 0) {
    return base::Fail("drop capabilities: some are still held");
  }
  return {};
}

}  // namespace sidecar
