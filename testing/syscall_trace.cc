/*
 * Turns strace and QEMU logs into lists of comparable calls, and writes and reads the text form of
 * such lists. Both log readers take the first pid they meet as the process's own, cut each record
 * into a name and arguments, and bring numeric arguments to a common form through Normalized, so
 * that one run's addresses and own id do not show. A Collector then drops what comes up to and
 * including the call its marker accepts. The readers keep log order and repeats; FormatTrace sorts
 * and removes repeats when the text is made.
 */
#include "testing/syscall_trace.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

namespace testing_support {
namespace {

// Calls that name a process, and which argument does: the process's own id
// there becomes `self`, since the filter is made for whichever process
// installs it.
constexpr std::pair<std::string_view, int> kProcessArgument[] = {
    {"kill", 0},
    {"tgkill", 0},
    {"prlimit64", 0},
    {"sched_setaffinity", 0},
    {"sched_getaffinity", 0},
    {"sched_setparam", 0},
    {"sched_getparam", 0},
    {"sched_setscheduler", 0},
    {"sched_getscheduler", 0},
    {"setpriority", 1},
    {"getpriority", 1},
    {"pidfd_open", 0},
    {"rt_sigqueueinfo", 0},
    {"rt_tgsigqueueinfo", 0},
};

// A value no integer argument takes: above 32 bits, yet not a negative
// number widened to 64 bits.
bool IsAddress(std::uint64_t v) { return v > 0xFFFFFFFFULL && v < 0xFFFFFFFF00000000ULL; }

// The own id is looked for first, and only at the listed position: in process 4242, kill(4242, 9)
// gives `self` and 0x9, while 4242 as an argument of close stays a number. `self` and `ptr` carry
// value 0, so that two of them compare equal.
TraceArg Normalized(std::string_view call, int index, std::uint64_t value, std::uint64_t self) {
  for (const auto& [name, at] : kProcessArgument) {
    if (name == call && at == index && value == self) return {ArgKind::kSelf, 0};
  }
  if (IsAddress(value)) return {ArgKind::kPointer, 0};
  return {ArgKind::kValue, value};
}

std::optional<std::uint64_t> Number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The whole text must be a number: `12ab`, a bare `0x` and a value beyond 64 bits all give
  // nullopt.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Unsigned wrap-around gives the two's complement: `-100` becomes 0xffffffffffffff9c, the same
  // bits as a negative int widened to 64 bits, and IsAddress does not take it for a pointer.
  return negative ? 0 - v : v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The arguments between the parentheses that start at `text[0]`, split at
// the commas outside quotes and brackets; `end` is left after the closing
// parenthesis (or at the end of an unfinished call).
std::vector<std::string_view> SplitArguments(std::string_view text, std::size_t& end) {
  // text[0] is the opening parenthesis. `(3,"a,b",{x,y})` yields `3`, `"a,b"` and `{x,y}`, with
  // `end` at 15.
  std::vector<std::string_view> args;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // The character after a backslash is skipped, or an escaped quote would end the string
        // early and a later comma in it would split the argument.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if ((c == ',' && depth == 0) || (c == ')' && depth == 0)) {
      if (std::string_view arg = Trim(text.substr(start, i - start)); !arg.empty()) {
        args.push_back(arg);
      }
      start = i + 1;
      if (c == ')') {
        end = i + 1;
        return args;
      }
    } else if (c == '\n') {
      break;
    }
  }
  // Unfinished: what was shown is all there is.
  std::string_view rest = text.substr(start);
  // strace ends a call cut short with `<unfinished ...>`, so `0x7 <unfinished ...>` leaves `0x7`.
  rest = rest.substr(0, rest.find('<'));
  rest = rest.substr(0, rest.find('\n'));
  if (std::string_view arg = Trim(rest); !arg.empty()) args.push_back(arg);
  end = text.size();
  return args;
}

// True for the result part of a record, " = 0" and what may follow it.
bool Succeeded(std::string_view result) {
  result = Trim(result);
  // The space matters: `= 0x10` starts with `= 0` too, but is another result.
  return result == "= 0" || result.starts_with("= 0 ");
}

// Collects calls from the point where the filter goes in, in log order.
class Collector {
 public:
  using Marker = bool (*)(const TracedCall&, bool succeeded);
  explicit Collector(Marker is_marker) : is_marker_(is_marker) {}
  void Add(TracedCall call, bool succeeded) {
    if (!started_) {
      started_ = is_marker_(call, succeeded);
      return;
    }
    calls_.push_back(std::move(call));
  }
  base::Result<std::vector<TracedCall>> Take(std::string_view what) {
    if (!started_) return base::Fail(std::string(what) + ": no system call filter was installed");
    // An empty list is a valid result: the marker was seen and no call followed. The list is moved
    // out, so Take is meant to be called once, at the end.
    return std::move(calls_);
  }

 private:
  Marker is_marker_;
  bool started_ = false;
  std::vector<TracedCall> calls_;
};

constexpr std::uint64_t kSeccompSetModeFilter = 1;  // SECCOMP_SET_MODE_FILTER
constexpr std::uint64_t kPrSetSeccomp = 22, kPrGetSeccomp = 21;

bool ArgIs(const TracedCall& c, int i, std::uint64_t v) {
  // An argument the log did not show has value 0 as well, so the kind must be checked before the
  // number means something.
  return c.args[i].kind == ArgKind::kValue && c.args[i].value == v;
}

// libseccomp first probes what the kernel offers with calls that fail
// (seccomp with a null program): the filter is in once one succeeds.
bool FilterInstalled(const TracedCall& c, bool succeeded) {
  return succeeded && ((c.name == "seccomp" && ArgIs(c, 0, kSeccompSetModeFilter)) ||
                       (c.name == "prctl" && ArgIs(c, 0, kPrSetSeccomp)));
}

// QEMU offers no filter: the service asks whether there is one first, and
// would install it right then.
bool FilterProbedOrInstalled(const TracedCall& c, bool succeeded) {
  // The probe counts whatever its result. It is recognised by value, so when the log prints the
  // name, the symbol table must hold PR_GET_SECCOMP; otherwise the argument is unknown and
  // collection does not start here.
  return FilterInstalled(c, succeeded) || (c.name == "prctl" && ArgIs(c, 0, kPrGetSeccomp));
}

bool IsName(std::string_view s) {
  // Capitals, spaces and signs are refused, which lets the readers tell a call's name from text
  // such as `+++ exited` or `<... read resumed>`.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The process id in front of a record at `line[0]`, and its length.
std::optional<std::uint64_t> LeadingPid(std::string_view line, std::size_t& length) {
  length = 0;
  while (length < line.size() && line[length] >= '0' && line[length] <= '9') ++length;
  // `length` leaves out the space that has to follow the digits, so callers step over length + 1
  // characters to reach the record.
  if (length == 0 || length >= line.size() || line[length] != ' ') return std::nullopt;
  return Number(line.substr(0, length));
}

TraceArg QemuArgument(std::string_view arg, const Symbols& symbols, std::string_view call,
                      int index, std::uint64_t self) {
  if (const std::size_t eq = arg.find('=');
      eq != std::string_view::npos && IsName(arg.substr(0, eq))) {
    arg.remove_prefix(eq + 1);  // clone's child_stack=..., and the like
  }
  if (arg.empty()) return {ArgKind::kUnknown, 0};
  if (arg.front() == '"' || arg.front() == '{' || arg.front() == '[') return {ArgKind::kPointer, 0};
  // A null pointer is the plain number 0, as it is in a raw strace log, not `ptr`.
  if (arg == "NULL") return {ArgKind::kValue, 0};
  std::uint64_t value = 0;
  // Flags are joined part by part: `PROT_READ|PROT_WRITE` is 1 | 2 = 3. One name not in `symbols`
  // makes the whole argument unknown, because the value without it could be wrong.
  while (!arg.empty()) {
    const std::string_view part = arg.substr(0, arg.find('|'));
    if (const std::optional<std::uint64_t> n = Number(part)) {
      value |= *n;
    } else if (const auto it = symbols.find(part); it != symbols.end()) {
      value |= it->second;
    } else {
      return {ArgKind::kUnknown, 0};
    }
    arg.remove_prefix(std::min(arg.size(), part.size() + 1));
  }
  return Normalized(call, index, value, self);
}

}  // namespace

std::string FormatTrace(std::vector<TracedCall> calls) {
  // std::unique removes only equal neighbours, so the sort has to come first.
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  std::string text;
  for (const TracedCall& call : calls) {
    text += call.name;
    // Trailing plain zeros are not written: {3, ptr, 0, 0, 0, 0} becomes `0x3 ptr`. ParseTrace
    // leaves missing arguments at that same default, so the call reads back equal. A zero in front
    // of an argument that is shown is written as 0x0, to keep the positions.
    std::size_t shown = call.args.size();
    while (shown > 0 && call.args[shown - 1] == TraceArg{}) --shown;
    for (std::size_t i = 0; i < shown; ++i) {
      const TraceArg& a = call.args[i];
      switch (a.kind) {
        case ArgKind::kValue: {
          char buf[24];
          const auto r = std::to_chars(buf, buf + sizeof buf, a.value, 16);
          text += " 0x";
          text.append(buf, r.ptr);
          break;
        }
        case ArgKind::kPointer:
          text += " ptr";
          break;
        case ArgKind::kSelf:
          text += " self";
          break;
        case ArgKind::kUnknown:
          text += " ?";
          break;
      }
    }
    text += '\n';
  }
  return text;
}

base::Result<std::vector<TracedCall>> ParseTrace(std::string_view text) {
  std::vector<TracedCall> calls;
  int line_number = 0;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // Comments and blank lines are counted too, so that an error gives the line's true place in
    // the text.
    ++line_number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    TracedCall call;
    std::size_t i = 0;
    while (!line.empty()) {
      const std::string_view word = line.substr(0, line.find(' '));
      line = Trim(line.substr(word.size()));
      if (call.name.empty()) {
        call.name = word;
        continue;
      }
      if (i == call.args.size())
        return base::Fail("line " + std::to_string(line_number) + ": more than 6 arguments");
      TraceArg& a = call.args[i++];
      if (word == "ptr") {
        a.kind = ArgKind::kPointer;
      } else if (word == "self") {
        a.kind = ArgKind::kSelf;
      } else if (word == "?") {
        a.kind = ArgKind::kUnknown;
      } else if (const std::optional<std::uint64_t> n = Number(word)) {
        a.value = *n;
      } else {
        return base::Fail("line " + std::to_string(line_number) + ": argument " +
                          std::string(word));
      }
    }
    if (!IsName(call.name))
      return base::Fail("line " + std::to_string(line_number) + ": no call name");
    calls.push_back(std::move(call));
  }
  return calls;
}

base::Result<std::vector<TracedCall>> ReadStraceLog(std::string_view log) {
  Collector collector(FilterInstalled);
  std::optional<std::uint64_t> self;
  while (!log.empty()) {
    std::string_view line = log.substr(0, log.find('\n'));
    log.remove_prefix(std::min(log.size(), line.size() + 1));
    std::size_t pid_length = 0;
    const std::optional<std::uint64_t> pid = LeadingPid(line, pid_length);
    if (!pid) continue;
    if (!self) self = *pid;  // the first record is the process's own exec
    line.remove_prefix(pid_length + 1);
    const std::size_t paren = line.find('(');
    if (paren == std::string_view::npos || !IsName(line.substr(0, paren)))
      continue;  // resumed, signals, exits
    TracedCall call{std::string(line.substr(0, paren)), {}};
    std::size_t end = 0;
    const std::vector<std::string_view> args = SplitArguments(line.substr(paren), end);
    for (std::size_t i = 0; i < args.size() && i < call.args.size(); ++i) {
      const std::optional<std::uint64_t> n = Number(args[i]);
      call.args[i] = n ? Normalized(call.name, static_cast<int>(i), *n, *self)
                       : TraceArg{ArgKind::kUnknown, 0};
    }
    // `end` counts from the parenthesis: in `close(0x3) = 0`, paren is 5 and end is 5, so the
    // result part starts at 10.
    collector.Add(std::move(call), Succeeded(line.substr(paren + end)));
  }
  return collector.Take("strace log");
}

base::Result<std::vector<TracedCall>> ReadQemuLog(
    std::string_view log, const Symbols& symbols,
    const std::map<long, std::string>& names_by_number) {
  Collector collector(FilterProbedOrInstalled);
  std::optional<std::uint64_t> self;
  constexpr std::string_view kUnknownCall = "Unknown syscall ";
  // A call that blocks is shown at once and its result later, so other
  // threads' records can follow its closing parenthesis on the same line.
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t pid_length = 0;
    const std::optional<std::uint64_t> pid = LeadingPid(log.substr(at), pid_length);
    if (!pid) {
      const std::size_t next = log.find('\n', at);
      at = next == std::string_view::npos ? log.size() : next + 1;
      continue;
    }
    if (!self) self = *pid;
    std::string_view rest = log.substr(at + pid_length + 1);
    if (rest.starts_with(kUnknownCall)) {
      std::size_t digits = kUnknownCall.size();
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      const std::optional<std::uint64_t> nr =
          Number(rest.substr(kUnknownCall.size(), digits - kUnknownCall.size()));
      const auto it = nr ? names_by_number.find(static_cast<long>(*nr)) : names_by_number.end();
      // A call that cannot be named fails the whole log, since skipping it would leave a hole in
      // the trace.
      if (it == names_by_number.end()) {
        return base::Fail("QEMU log: a call of unknown number " +
                          std::string(rest.substr(0, digits)));
      }
      TracedCall call{it->second, {}};
      for (TraceArg& a : call.args) a.kind = ArgKind::kUnknown;
      collector.Add(std::move(call), false);
      at += pid_length + 1 + digits;
      continue;
    }
    const std::size_t paren = rest.find('(');
    // `rest` runs to the end of the log, so the parenthesis found may belong to a later line; the
    // newline or space in front of it then fails IsName.
    if (paren == std::string_view::npos || !IsName(rest.substr(0, paren))) {
      at += pid_length + 1;
      continue;
    }
    TracedCall call{std::string(rest.substr(0, paren)), {}};
    std::size_t end = 0;
    const std::vector<std::string_view> args = SplitArguments(rest.substr(paren), end);
    for (std::size_t i = 0; i < args.size() && i < call.args.size(); ++i) {
      call.args[i] = QemuArgument(args[i], symbols, call.name, static_cast<int>(i), *self);
    }
    const std::string_view after = rest.substr(paren + end);
    // `after` also runs on past this record, so the result is cut at the newline. If another
    // thread's record stands there instead, the call counts as not succeeded.
    collector.Add(std::move(call), Succeeded(after.substr(0, after.find('\n'))));
    // Going on right after the parenthesis, not at the next line, keeps a second record on the
    // same line. A remaining ` = 0` has no pid in front and is skipped up to the newline.
    at += pid_length + 1 + paren + end;
  }
  return collector.Take("QEMU log");
}

}  // namespace testing_support
