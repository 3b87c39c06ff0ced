// Runs a seccomp filter's classic BPF program over one system call, as the
// kernel would: a test reads what a filter does with a call from a trace
// without loading the filter, for any architecture.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "plugins/internal/base/error.h"
#include "plugins/internal/sidecar/syscall_filter.h"

namespace testing_support {

// The kernel's struct seccomp_data: what a filter reads.
struct SeccompCall {
  int nr = 0;
  std::uint32_t arch = 0;  // AUDIT_ARCH_* (libseccomp's SCMP_ARCH_* are the same)
  std::uint64_t instruction_pointer = 0;
  std::array<std::uint64_t, 6> args{};
};

// The filter's return value (SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | errno,
// SECCOMP_RET_TRAP, ...), or an error for a program the kernel would refuse
// or that goes wrong: an unknown instruction, a load outside the call's data,
// a jump past the end, a division by zero, no return.
[[nodiscard]] base::Result<std::uint32_t> RunSeccompFilter(
    std::span<const sidecar::BpfInstruction> program, const SeccompCall& call);

// "allow", "errno 1", "trap", "kill", ... for a message.
std::string SeccompActionName(std::uint32_t action);

}  // namespace testing_support
