// Snapshots are real JPEGs: they decode with libjpeg to the drawn frame, and
// the service's own snapshot fetch accepts them from the simulated host.
#include "tools/pelorin-sim/snapshot.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "plugins/internal/base/context.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/gtest_support.h"
#include "tools/pelorin-sim/host_server.h"

namespace pelorin_sim {
namespace {

// ok becomes true only after the whole picture has been read, so width, height and pixels count
// only when it is set. pixels holds the rows from top to bottom without gaps between them.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> pixels;
};

// pub has to stay the first member: libjpeg knows only the jpeg_error_mgr, and OnDecodeError casts
// that pointer back to the whole struct to reach jump.
struct DecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// The default error_exit of libjpeg ends the process. This one must not return either, so it jumps
// back into Decode and one bad picture fails one test only.
void OnDecodeError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1);
}

// Decodes with libjpeg; ok is false when libjpeg reports an error.
void Decode(const std::string& jpeg, Decoded& out) {
  jpeg_decompress_struct cinfo;
  DecodeError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnDecodeError;
  // Gives 0 when the jump point is set and 1 when OnDecodeError comes back here, so the block is
  // the error path. It must be set before the libjpeg calls below, which may jump to it.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    out.ok = false;
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  // TRUE makes a stream that holds tables but no image an error.
  jpeg_read_header(&cinfo, TRUE);
  // The output sizes read below are final only once decompression has started.
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.components = cinfo.output_components;
  out.pixels.resize(static_cast<std::size_t>(out.width * out.height * out.components));
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines moves output_scanline on, which both ends the loop and picks the next
    // row. At 320 pixels of 3 bytes, row 2 starts at byte 1920.
    JSAMPROW row = out.pixels.data() +
                   static_cast<std::size_t>(cinfo.output_scanline) * out.width * out.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
}

using testing_support::HostDetection;

HostDetection Sample() {
  HostDetection d;
  d.camera = "cam-7";
  d.id = 812;
  d.time_ms = 1765764917123;
  d.label = "person";
  d.confidence = 0.91;
  d.source = "edge";
  return d;
}

// Covers columns 100 to 189 and rows 80 to 199, well inside the 320x240 frame, so no edge is
// clipped.
constexpr Box kSampleBox{100, 80, 90, 120};

TEST(Snapshot, IsAJpegThatDecodesToTheDrawnFrame) {
  const HostDetection d = Sample();
  auto jpeg = RenderSnapshot(d, kSampleBox);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  // Stops the test before the indexing from the end below could run outside a short string.
  ASSERT_GE(jpeg->size(), 4u);
  // A JPEG starts with the marker FF D8 and ends with FF D9.
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[jpeg->size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[jpeg->size() - 1]), 0xD9);

  Decoded img;
  Decode(*jpeg, img);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.width, kSnapshotWidth);
  EXPECT_EQ(img.height, kSnapshotHeight);
  // The comparison below walks both pixel arrays with one index, which fits only with the same
  // size and three bytes per pixel.
  ASSERT_EQ(img.components, 3);
  // Lossy compression moves single pixels a little, the picture as a whole
  // hardly at all.
  const Frame drawn = RenderSnapshotFrame(d, kSampleBox);
  // The mean difference per colour value over 320 * 240 * 3 = 230400 values, on a scale of 0 to
  // 255.
  double total = 0;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    total += std::abs(static_cast<int>(img.pixels[i]) - static_cast<int>(drawn.pixels()[i]));
  }
  EXPECT_LT(total / static_cast<double>(img.pixels.size()), 6.0);
}

TEST(Snapshot, FrameShowsTheBoxInTheLabelsColour) {
  const HostDetection d = Sample();
  const Box& box = kSampleBox;
  const Frame f = RenderSnapshotFrame(d, box);
  const Rgb want = LabelColor(d.label);
  const int mid_y = box.y + box.height / 2;
  // The points are (100,140), (101,140), (189,140) and (145,199): two columns of the left edge,
  // the last column and the last row. They pin the outline to the inside of the box.
  for (const auto& [x, y] : {std::pair{box.x, mid_y}, std::pair{box.x + 1, mid_y},
                             std::pair{box.x + box.width - 1, mid_y},
                             std::pair{box.x + box.width / 2, box.y + box.height - 1}}) {
    const Rgb got = f.At(x, y);
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << "x " << x << " y " << y;
  }
  // Inside the box the scene shows through.
  const Rgb inside = f.At(box.x + 5, mid_y);
  EXPECT_FALSE(inside.r == want.r && inside.g == want.g && inside.b == want.b);
}

TEST(Snapshot, DifferentDetectionsGiveDifferentPictures) {
  HostDetection a = Sample(), b = Sample();
  // Only the id differs, so the pictures must differ through what is drawn from it.
  b.id = 813;
  auto ja = RenderSnapshot(a), jb = RenderSnapshot(b);
  ASSERT_TRUE(ja.has_value());
  ASSERT_TRUE(jb.has_value());
  EXPECT_NE(*ja, *jb);
  // The same detection always gives the same bytes, box included.
  EXPECT_EQ(*ja, *RenderSnapshot(a));
  EXPECT_EQ(*ja, *RenderSnapshot(a, BoxOf(a)));
}

TEST(Snapshot, ServedToTheServicesSnapshotFetch) {
  const auto host = MakeHost({"cam-7"}, {"host-token", false}, NullSink());
  // The detection is added before the host starts, so the first fetch already finds it.
  ASSERT_TRUE(host->Add(Sample()));
  ASSERT_OK(host->Start());
  exporter::Exporter ex;
  ex.TESKBaseURL = host->url();
  ex.TESKToken = "host-token";
  ex.CameraID = "cam-7";

  auto got = ex.fetchEvidence(base::Context(), testing_support::SnapshotPath("cam-7", 812));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *RenderSnapshot(Sample()));

  // The token is right but id 999 was never added, which separates "not found" from "refused".
  auto missing = ex.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/999/snapshot.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fetch evidence: HTTP 404");

  // The same path as the fetch that worked, so the token alone causes the 401.
  ex.TESKToken = "other";
  auto refused = ex.fetchEvidence(base::Context(), testing_support::SnapshotPath("cam-7", 812));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "fetch evidence: HTTP 401");
}

TEST(Snapshot, LongLabelsAndEdgeBoxesStayInsideTheFrame) {
  HostDetection d = Sample();
  d.label = "a-very-long-label-that-does-not-fit-in-the-frame";
  // The box ends at x 360 and y 260 in a frame of 320 by 240. The test asks only that drawing
  // copes and the result still decodes.
  const Box edge{300, 200, 60, 60};  // reaches past the right and bottom edges
  auto jpeg = RenderSnapshot(d, edge);
  ASSERT_TRUE(jpeg.has_value());
  Decoded img;
  Decode(*jpeg, img);
  EXPECT_TRUE(img.ok);
}

}  // namespace
}  // namespace pelorin_sim
