// The snapshot picture of a simulated detection: a 320x240 scene with the
// object's box, its label and confidence, and the camera, id and time.
#pragma once

#include <string>

#include "plugins/internal/base/error.h"
#include "tools/pelorin-sim/detection_store.h"
#include "tools/pelorin-sim/frame.h"

namespace pelorin_sim {

inline constexpr int kSnapshotWidth = 320;
inline constexpr int kSnapshotHeight = 240;

// The colour of the box and tag of `label`; one label always gets one colour.
Rgb LabelColor(std::string_view label);

Frame RenderSnapshotFrame(const SimDetection& d);

// RenderSnapshotFrame encoded as a JPEG.
[[nodiscard]] base::Result<std::string> RenderSnapshot(const SimDetection& d);

}  // namespace pelorin_sim
