// Snapshots are real JPEGs: they decode with libjpeg to the drawn frame, and
// the service's own snapshot fetch accepts them from the simulated host.
#include "tools/pelorin-sim/snapshot.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>

#include "plugins/internal/base/context.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "tools/pelorin-sim/host_server.h"

namespace pelorin_sim {
namespace {

struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> pixels;
};

struct DecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void OnDecodeError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1);
}

// Decodes with libjpeg; ok is false when libjpeg reports an error.
void Decode(const std::string& jpeg, Decoded& out) {
  jpeg_decompress_struct cinfo;
  DecodeError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnDecodeError;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    out.ok = false;
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.components = cinfo.output_components;
  out.pixels.resize(static_cast<std::size_t>(out.width * out.height * out.components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() +
                   static_cast<std::size_t>(cinfo.output_scanline) * out.width * out.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
}

SimDetection Sample() {
  SimDetection d;
  d.camera = "cam-7";
  d.id = 812;
  d.time_ms = 1765764917123;
  d.label = "person";
  d.confidence = 0.91;
  d.source = "edge";
  d.box = {100, 80, 90, 120};
  return d;
}

TEST(Snapshot, IsAJpegThatDecodesToTheDrawnFrame) {
  const SimDetection d = Sample();
  auto jpeg = RenderSnapshot(d);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[jpeg->size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[jpeg->size() - 1]), 0xD9);

  Decoded img;
  Decode(*jpeg, img);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.width, kSnapshotWidth);
  EXPECT_EQ(img.height, kSnapshotHeight);
  ASSERT_EQ(img.components, 3);
  // Lossy compression moves single pixels a little, the picture as a whole
  // hardly at all.
  const Frame drawn = RenderSnapshotFrame(d);
  double total = 0;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    total += std::abs(static_cast<int>(img.pixels[i]) - static_cast<int>(drawn.pixels()[i]));
  }
  EXPECT_LT(total / static_cast<double>(img.pixels.size()), 6.0);
}

TEST(Snapshot, FrameShowsTheBoxInTheLabelsColour) {
  const SimDetection d = Sample();
  const Frame f = RenderSnapshotFrame(d);
  const Rgb want = LabelColor(d.label);
  const int mid_y = d.box.y + d.box.height / 2;
  for (const auto& [x, y] : {std::pair{d.box.x, mid_y}, std::pair{d.box.x + 1, mid_y},
                             std::pair{d.box.x + d.box.width - 1, mid_y},
                             std::pair{d.box.x + d.box.width / 2, d.box.y + d.box.height - 1}}) {
    const Rgb got = f.At(x, y);
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << "x " << x << " y " << y;
  }
  // Inside the box the scene shows through.
  const Rgb inside = f.At(d.box.x + 5, mid_y);
  EXPECT_FALSE(inside.r == want.r && inside.g == want.g && inside.b == want.b);
}

TEST(Snapshot, DifferentDetectionsGiveDifferentPictures) {
  SimDetection a = Sample(), b = Sample();
  b.id = 813;
  b.box.x = 20;
  auto ja = RenderSnapshot(a), jb = RenderSnapshot(b);
  ASSERT_TRUE(ja.has_value());
  ASSERT_TRUE(jb.has_value());
  EXPECT_NE(*ja, *jb);
  // The same detection always gives the same bytes.
  EXPECT_EQ(*ja, *RenderSnapshot(a));
}

TEST(Snapshot, ServedToTheServicesSnapshotFetch) {
  DetectionStore store({"cam-7"});
  ASSERT_TRUE(store.Add(Sample()));
  HostServer host({"host-token", false}, store, NullSink());
  ASSERT_TRUE(host.Start(0));
  exporter::Exporter ex;
  ex.TESKBaseURL = host.url();
  ex.TESKToken = "host-token";
  ex.CameraID = "cam-7";

  auto got = ex.fetchEvidence(base::Context(), SnapshotPath(Sample()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *RenderSnapshot(Sample()));

  auto missing = ex.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/999/snapshot.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fetch evidence: HTTP 404");

  ex.TESKToken = "other";
  auto refused = ex.fetchEvidence(base::Context(), SnapshotPath(Sample()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "fetch evidence: HTTP 401");
}

TEST(Snapshot, LongLabelsAndEdgeBoxesStayInsideTheFrame) {
  SimDetection d = Sample();
  d.label = "a-very-long-label-that-does-not-fit-in-the-frame";
  d.box = {300, 200, 60, 60};  // reaches past the right and bottom edges
  auto jpeg = RenderSnapshot(d);
  ASSERT_TRUE(jpeg.has_value());
  Decoded img;
  Decode(*jpeg, img);
  EXPECT_TRUE(img.ok);
}

}  // namespace
}  // namespace pelorin_sim
