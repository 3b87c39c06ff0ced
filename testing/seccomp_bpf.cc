/*
 * Interprets a classic BPF program over the data of one system call. RunSeccompFilter keeps the
 * accumulator, the index register and the scratch words as locals, so nothing carries over between
 * runs, and it leaves data loads, arithmetic and jump conditions to helpers. A helper's failure
 * ends the run as an error naming the instruction. SeccompActionName turns the value of a finished
 * run into text.
 */
#include "testing/seccomp_bpf.h"

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstring>

namespace testing_support {
namespace {

static_assert(sizeof(SeccompCall) == sizeof(seccomp_data) &&
                  offsetof(SeccompCall, args) == offsetof(seccomp_data, args),
              "a filter reads the call as the kernel lays it out");

// The kernel's limit on a program's length (BPF_MAXINSNS) and scratch memory.
constexpr std::size_t kMaxInstructions = 4096;
constexpr std::size_t kScratchWords = BPF_MEMWORDS;

// The offset counts bytes: 0 is nr, 4 is arch, 16 starts args[0], and 60 is the last word, since
// 60 + 4 = 64. A 64-bit argument therefore takes two loads, and which half comes first follows the
// byte order of the machine running this code.
base::Result<std::uint32_t> Load(const SeccompCall& call, std::uint32_t offset) {
  // seccomp allows only aligned 32-bit loads of its data.
  if (offset % 4 != 0 || offset + 4 > sizeof(SeccompCall)) {
    return base::Fail("load of the call's data at offset " + std::to_string(offset));
  }
  std::uint32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(&call) + offset, sizeof word);
  return word;
}

// Unsigned 32-bit arithmetic wraps: 0 - 1 gives 0xffffffff.
base::Result<std::uint32_t> Alu(std::uint16_t op, std::uint32_t a, std::uint32_t operand) {
  switch (op) {
    case BPF_ADD:
      return a + operand;
    case BPF_SUB:
      return a - operand;
    case BPF_MUL:
      return a * operand;
    case BPF_DIV:
    case BPF_MOD:
      if (operand == 0) return base::Fail("division by zero");
      return op == BPF_DIV ? a / operand : a % operand;
    case BPF_OR:
      return a | operand;
    case BPF_AND:
      return a & operand;
    case BPF_XOR:
      return a ^ operand;
    case BPF_LSH:
      // C++ leaves a shift of a 32-bit value by 32 or more undefined, so the result is set to 0
      // here.
      return operand >= 32 ? 0 : a << operand;
    case BPF_RSH:
      return operand >= 32 ? 0 : a >> operand;
    case BPF_NEG:
      // Negation has no second operand; the one passed in is ignored.
      return 0 - a;
    default:
      return base::Fail("unknown arithmetic operation " + std::to_string(op));
  }
}

// `known` tells a condition that does not hold from an operation that does not exist, as both
// return false. The unconditional BPF_JA is not handled here; the caller deals with it first.
bool Jumps(std::uint16_t op, std::uint32_t a, std::uint32_t operand, bool& known) {
  known = true;
  switch (op) {
    case BPF_JEQ:
      return a == operand;
    case BPF_JGT:
      return a > operand;
    case BPF_JGE:
      return a >= operand;
    case BPF_JSET:
      return (a & operand) != 0;
    default:
      known = false;
      return false;
  }
}

}  // namespace

base::Result<std::uint32_t> RunSeccompFilter(std::span<const sidecar::BpfInstruction> program,
                                             const SeccompCall& call) {
  if (program.empty() || program.size() > kMaxInstructions) {
    return base::Fail("a program of " + std::to_string(program.size()) + " instructions");
  }
  std::uint32_t a = 0, x = 0;
  std::uint32_t scratch[kScratchWords] = {};
  // Jumps only add to pc, so a program cannot loop and takes at most program.size() steps.
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sidecar::BpfInstruction& in = program[pc];
    const std::string at = " at instruction " + std::to_string(pc);
    // Worked out for every instruction, but only arithmetic and conditional jumps use it.
    const std::uint32_t operand = BPF_SRC(in.code) == BPF_X ? x : in.k;
    switch (BPF_CLASS(in.code)) {
      case BPF_LD:
      case BPF_LDX: {
        std::uint32_t value = 0;
        if (BPF_MODE(in.code) == BPF_IMM) {
          value = in.k;
        } else if (BPF_MODE(in.code) == BPF_MEM && in.k < kScratchWords) {
          // An index outside the scratch memory matches no branch here and ends as an unknown
          // load.
          value = scratch[in.k];
        } else if (BPF_CLASS(in.code) == BPF_LD && BPF_MODE(in.code) == BPF_ABS &&
                   BPF_SIZE(in.code) == BPF_W) {
          base::Result<std::uint32_t> word = Load(call, in.k);
          if (!word) return base::Fail(word.error().message() + at);
          value = *word;
        } else if (BPF_CLASS(in.code) == BPF_LDX && BPF_MODE(in.code) == BPF_LEN) {
          // The length is the fixed size of the call's data, 64 bytes.
          value = sizeof(SeccompCall);
        } else {
          return base::Fail("unknown load " + std::to_string(in.code) + at);
        }
        (BPF_CLASS(in.code) == BPF_LD ? a : x) = value;
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (in.k >= kScratchWords) return base::Fail("store outside the scratch memory" + at);
        scratch[in.k] = BPF_CLASS(in.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU: {
        base::Result<std::uint32_t> r = Alu(BPF_OP(in.code), a, operand);
        if (!r) return base::Fail(r.error().message() + at);
        a = *r;
        break;
      }
      case BPF_JMP: {
        std::size_t offset = 0;
        if (BPF_OP(in.code) == BPF_JA) {
          offset = in.k;
        } else {
          bool known = false;
          const bool taken = Jumps(BPF_OP(in.code), a, operand, known);
          if (!known) return base::Fail("unknown jump " + std::to_string(in.code) + at);
          offset = taken ? in.jt : in.jf;
        }
        // Offsets count from the next instruction, and the loop's own increment supplies that
        // step. At pc 2 of 6 instructions three remain, so 0 to 2 are allowed: offset 2 makes pc
        // 4, and the loop moves on to 5, the last. As pc is below the size, the subtraction cannot
        // wrap.
        if (offset >= program.size() - pc - 1) return base::Fail("a jump past the end" + at);
        pc += offset;
        break;
      }
      case BPF_RET:
        if (BPF_RVAL(in.code) == BPF_A) return a;
        if (BPF_RVAL(in.code) == BPF_K) return in.k;
        return base::Fail("unknown return " + std::to_string(in.code) + at);
      case BPF_MISC:
        if (BPF_MISCOP(in.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default:
        return base::Fail("unknown instruction " + std::to_string(in.code) + at);
    }
  }
  // Reached when execution runs off the last instruction, whatever the registers hold.
  return base::Fail("the program ends without a return");
}

std::string SeccompActionName(std::uint32_t action) {
  // The action sits in the upper 16 bits and its data in the lower 16, so the mask lets
  // SECCOMP_RET_ERRNO | 13 match its case and print "errno 13".
  switch (action & SECCOMP_RET_ACTION_FULL) {
    case SECCOMP_RET_ALLOW:
      return "allow";
    case SECCOMP_RET_ERRNO:
      return "errno " + std::to_string(action & SECCOMP_RET_DATA);
    case SECCOMP_RET_TRAP:
      return "trap";
    case SECCOMP_RET_KILL_THREAD:
      return "kill thread";
    case SECCOMP_RET_KILL_PROCESS:
      return "kill process";
    case SECCOMP_RET_TRACE:
      return "trace";
    case SECCOMP_RET_LOG:
      return "log";
    case SECCOMP_RET_USER_NOTIF:
      return "user notification";
    default:
      // The whole value is shown, data bits included, since the action is not recognised.
      return "action " + std::to_string(action);
  }
}

}  // namespace testing_support
