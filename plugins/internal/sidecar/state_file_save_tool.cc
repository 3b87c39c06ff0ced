// Test helper that saves state documents from a process of its own, so tests
// can trace its system calls or kill it in the middle of a save.
//
//   state_file_save_tool PATH         saves {"saved":true} once under the label "cursor"
//   state_file_save_tool --loop PATH  saves {"fill":"aaa..."} and {"fill":"bbb..."}
//                                     (kFill characters each) alternately until killed
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/state_file.h"

namespace {

constexpr std::size_t kFill = 65536;  // state_file_process_test.cc expects this size

int saveOnce(const char* path) {
  auto saved = sidecar::SaveEncodedAtomic(sidecar::RealFileSystem(), path, "cursor",
                                          [](base::JsonWriter& w) {
                                            w.BeginObject();
                                            w.Key("saved");
                                            w.Bool(true);
                                            w.EndObject();
                                          });
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}

int saveForever(const char* path) {
  const std::string fills[2] = {std::string(kFill, 'a'), std::string(kFill, 'b')};
  for (unsigned i = 0;; ++i) {
    const std::string& fill = fills[i % 2];
    auto saved = sidecar::SaveEncodedAtomic(sidecar::RealFileSystem(), path, "crash",
                                            [&fill](base::JsonWriter& w) {
                                              w.BeginObject();
                                              w.Key("fill");
                                              w.String(fill);
                                              w.EndObject();
                                            });
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return saveOnce(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "--loop") == 0) return saveForever(argv[2]);
  std::fprintf(stderr, "usage: state_file_save_tool [--loop] PATH\n");
  return 2;
}
