// The snapshot picture of a simulated detection: a 320x240 scene with the
// object's box, its label and confidence, and the camera, id and time.
#pragma once

#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"
#include "testing/host_feed.h"
#include "tools/pelorin-sim/frame.h"

namespace pelorin_sim {

inline constexpr int kSnapshotWidth = 320;
inline constexpr int kSnapshotHeight = 240;

// Where the detected object sits in the frame.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The box of `d`: a size and place that look random but follow from the
// camera and id alone, so that a snapshot is drawn the same at every fetch.
Box BoxOf(const testing_support::HostDetection& d);

// The colour of the box and tag of `label`; one label always gets one colour.
Rgb LabelColor(std::string_view label);

Frame RenderSnapshotFrame(const testing_support::HostDetection& d, const Box& box);

// RenderSnapshotFrame encoded as a JPEG; without a box, BoxOf(d).
[[nodiscard]] base::Result<std::string> RenderSnapshot(const testing_support::HostDetection& d,
                                                       const Box& box);
[[nodiscard]] base::Result<std::string> RenderSnapshot(const testing_support::HostDetection& d);

}  // namespace pelorin_sim
