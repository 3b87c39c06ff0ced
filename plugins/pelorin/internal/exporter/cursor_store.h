// The cursor file: loaded once at start-up, replaced atomically after every
// pass that moved the cursor.
#pragma once

#include <cstdint>
#include <string_view>

#include "plugins/internal/base/error.h"
#include "plugins/pelorin/internal/exporter/cursor.h"

namespace exporter {

// The stored cursor when it is well formed and belongs to this camera and
// source; a fresh one from `initialFromMS` when the file is missing or belongs
// to another feed; or an error ("read cursor: ...", "decode cursor: ...",
// "initial from_ms must be non-negative", ...). Never writes.
[[nodiscard]] base::Result<Cursor> LoadCursor(std::string_view path, std::string_view cameraID,
                                              std::string_view source, std::int64_t initialFromMS);

// Removes the temporary files that saves killed mid-way left beside the
// cursor file (".cursor-" and decimal digits), and nothing else.
[[nodiscard]] base::Status RemoveCursorLeftovers(std::string_view path);

// Replaces the cursor file atomically.
[[nodiscard]] base::Status SaveCursor(std::string_view path, const Cursor& cursor);

}  // namespace exporter
