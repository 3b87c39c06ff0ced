// The system calls a process was seen to make, as the allow-list's test
// reads them: committed trace files of one call a line (its name and its
// arguments), and the readers that make them from the logs of strace
// (strace -f -e raw=all) and of QEMU's user mode (qemu-aarch64 -d strace).
//
// Only what a filter could read is kept, so that the same call made again
// with other buffers is one line: pointers (values no integer argument
// takes) become `ptr`, the process's own id in an argument that names a
// process becomes `self`, and an argument the log did not show is `?`.
// Only the calls made once the process installs its filter are kept: what
// the loader and the start-up call before it is not the filter's business.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"

namespace testing_support {

enum class ArgKind : std::uint8_t {
  kValue,    // the number itself
  kPointer,  // some address, not null
  kSelf,     // the tracing process's own id
  kUnknown,  // not in the log
};

struct TraceArg {
  ArgKind kind = ArgKind::kValue;
  std::uint64_t value = 0;
  auto operator<=>(const TraceArg&) const = default;
};

struct TracedCall {
  std::string name;
  std::array<TraceArg, 6> args{};
  auto operator<=>(const TracedCall&) const = default;
};

// One line a call, `name arg...`, sorted, without repeats.
std::string FormatTrace(std::vector<TracedCall> calls);
// Reads FormatTrace's text; `#` starts a comment line.
[[nodiscard]] base::Result<std::vector<TracedCall>> ParseTrace(std::string_view text);

// The calls of one strace -f -e raw=all log (one process), from the
// process's first system call filter on.
[[nodiscard]] base::Result<std::vector<TracedCall>> ReadStraceLog(std::string_view log);

// Symbolic constants by name, for logs that print them (QEMU's).
using Symbols = std::map<std::string, std::uint64_t, std::less<>>;
// The calls of one QEMU user-mode log (one process), from the point where
// the process would install its filter (QEMU offers none: its log shows
// the probe, prctl PR_GET_SECCOMP, or the attempt). `symbols` gives the
// values of the names it prints; a name not there makes the argument `?`.
// `names_by_number` names the calls QEMU shows only by number.
[[nodiscard]] base::Result<std::vector<TracedCall>> ReadQemuLog(
    std::string_view log, const Symbols& symbols,
    const std::map<long, std::string>& names_by_number);

}  // namespace testing_support
