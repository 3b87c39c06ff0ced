// Run once at configure time (see CMakeLists.txt): prints, as a C++ header,
// the names of this machine's system calls by number as libseccomp knows
// them. The off-list report looks a trapped call's name up there, since a
// signal handler may neither allocate nor call libseccomp, and a table in
// read-only data costs the processes no memory of their own.
#include <seccomp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  constexpr int kNumbers = 512;
  std::string text;
  std::vector<unsigned> at(kNumbers, 0);
  std::printf(
      "// Made by syscall_names_gen.cc when the build was configured.\n"
      "#pragma once\n\n#include <cstdint>\n\nnamespace sidecar::syscall_names {\n\n"
      "inline constexpr int kNumbers = %d;\n"
      "// The names, each ended by a zero byte.\n"
      "inline constexpr char kText[] =\n",
      kNumbers);
  for (int nr = 0; nr < kNumbers; ++nr) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
    if (name == nullptr) continue;
    at[nr] = static_cast<unsigned>(text.size()) + 1;
    text += name;
    text += '\0';
    std::printf("    \"%s\" \"\\0\"\n", name);
    std::free(name);
  }
  if (text.size() >= 65535) return 1;
  std::printf(
      "    \"\";\n// 1 + the offset of a call's name in kText; 0: no name.\n"
      "inline constexpr std::uint16_t kAt[kNumbers] = {");
  for (int nr = 0; nr < kNumbers; ++nr) {
    std::printf("%s%u%s", nr % 16 == 0 ? "\n    " : " ", at[nr], nr + 1 < kNumbers ? "," : "");
  }
  std::printf("\n};\n\n}  // namespace sidecar::syscall_names\n");
  return 0;
}
