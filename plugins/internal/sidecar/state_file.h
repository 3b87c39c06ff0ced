// Atomic JSON state files: a save replaces the file so that it always holds
// the previous or the new complete document, also after a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"
#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/file_system.h"

namespace sidecar {

// The trimmed label when it is non-empty and only [A-Za-z0-9_-]; else "state".
std::string stateLabel(std::string_view label);

// Writes the compact document plus a line feed to a fresh ".<label>-<n>" file
// beside `path` (mode 0600), flushes it, renames it over `path` and flushes the
// directory, creating missing directories (0755) first. Until the rename the
// target is untouched; the temporary file never outlives the call. Errors
// read "<step> <label>: <cause>" (create ... directory, create ... file,
// encode, sync, close, replace, sync ... directory, close ... directory).
[[nodiscard]] base::Status SaveEncodedAtomic(FileSystem& fs, std::string_view path,
                                             std::string_view label,
                                             const std::function<void(base::JsonWriter&)>& encode);

// The same steps for a document that is not JSON: `text` is written as it
// stands, with no line feed added, and the file gets `mode` (less the
// umask). Its temporary file is named after the file itself, "." + the
// file's name + "-" + digits, so that files of one label in one folder (the
// metrics files of several services in a collector's folder) never take or
// remove each other's.
[[nodiscard]] base::Status SaveTextAtomic(FileSystem& fs, std::string_view path,
                                          std::string_view label, std::string_view text,
                                          mode_t mode);

// Removes what saves of `label` beside `path` leave behind when they are
// killed before their rename: regular files named "." + the safe label + "-"
// + decimal digits, and nothing else. No directory means nothing to remove.
// The first failure reads "remove <label> leftovers: <cause>"; the other
// leftovers are removed all the same.
[[nodiscard]] base::Status RemoveLeftoverTemporaries(std::string_view path, std::string_view label,
                                                     FileSystem& fs = RealFileSystem());

// The same for the temporary files of SaveTextAtomic on `path`: "." + the
// file's name + "-" + decimal digits, and nothing else.
[[nodiscard]] base::Status RemoveLeftoverTextTemporaries(std::string_view path,
                                                         std::string_view label,
                                                         FileSystem& fs = RealFileSystem());

// Reads the whole file and decodes exactly one JSON value into the record that
// `describe` registers. Returns false (and no error, record untouched) when the
// file does not exist; otherwise "read <label>: ..." or "decode <label>: ...".
[[nodiscard]] base::Result<bool> LoadDescribed(FileSystem& fs, std::string_view path,
                                               std::string_view label,
                                               const base::JsonDescribe& describe);

// `value` is any type with a WriteJson(base::JsonWriter&, const T&) overload.
template <typename T>
[[nodiscard]] base::Status SaveJSONAtomic(std::string_view path, std::string_view label,
                                          const T& value, FileSystem& fs = RealFileSystem()) {
  return SaveEncodedAtomic(fs, path, label, [&value](base::JsonWriter& w) { WriteJson(w, value); });
}

// `destination` is any type with a DescribeJson(base::JsonFields&, T&) overload.
template <typename T>
[[nodiscard]] base::Result<bool> LoadJSON(std::string_view path, std::string_view label,
                                          T& destination, FileSystem& fs = RealFileSystem()) {
  return LoadDescribed(fs, path, label,
                       [&destination](base::JsonFields& f) { DescribeJson(f, destination); });
}

}  // namespace sidecar
