// The chunked transfer coding of an answer's body, read strictly. libcurl
// reads it leniently (any byte may stand for the CR after a chunk's data),
// so a body it accepts may be framed differently by another reader; such a
// body is refused here instead of read one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class ChunkedDecoder {
 public:
  // Reads the next raw bytes of the body, appending the data they carry to
  // `out` (dropped when null). False once the framing is malformed: a chunk
  // size that is not 1 to 16 hex digits within 63 bits, a line end other
  // than CRLF, a control character in an extension, a trailer that is not a
  // header field, or trailers past kTrailerLimit. Bytes after the body's end
  // are not read.
  bool Feed(std::string_view raw, std::string* out);
  // True once the last chunk and the trailers' blank line have been read.
  bool done() const { return state_ == State::kDone; }

  static constexpr std::size_t kTrailerLimit = std::size_t{64} * 1024;

 private:
  enum class State {
    kSize,       // hex digits of a chunk's size
    kAfterSize,  // white space, then ";" or CR
    kExtension,  // to the CR
    kSizeLF,     // the LF after the size line
    kData,       // the chunk's bytes
    kDataCR,     // the CRLF after them
    kDataLF,
    kTrailerLine,  // a trailer line, or the blank line that ends the body
    kTrailerLF,
    kDone,
    kFailed,
  };

  bool Fail() {
    state_ = State::kFailed;
    return false;
  }

  State state_ = State::kSize;
  int size_digits_ = 0;
  std::uint64_t remaining_ = 0;    // of the current chunk's data
  std::string trailer_line_;       // the current trailer line, so far
  std::size_t trailer_bytes_ = 0;  // of all trailer lines
};

}  // namespace base
