#include "tools/pelorin-sim/jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace pelorin_sim {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back into Compress with the message kept here.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Only objects without destructors live in this frame, so the jump skips
// nothing. On success *out holds a malloc'ed buffer of *size bytes.
bool Compress(const Frame& frame, int quality, unsigned char** out, unsigned long* size,
              ErrorManager& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(frame.width());
  cinfo.image_height = static_cast<JDIMENSION>(frame.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const auto stride = static_cast<std::size_t>(frame.width()) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows as non-const pointers but does not write to them.
    JSAMPROW row = const_cast<JSAMPROW>(frame.pixels().data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

base::Result<std::string> EncodeJpeg(const Frame& frame, int quality) {
  if (frame.width() <= 0 || frame.height() <= 0) return base::Fail("encode jpeg: empty frame");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ErrorManager err{};
  const bool ok = Compress(frame, quality, &buffer, &size, err);
  std::string jpeg;
  if (ok && buffer != nullptr) jpeg.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) return base::Fail(std::string("encode jpeg: ") + err.message);
  return jpeg;
}

}  // namespace pelorin_sim
