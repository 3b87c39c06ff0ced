// An independent reading of what a peer wrote back: the bytes of one
// connection parsed by http-parser (the C parser Node.js used for years),
// which shares no code with libcurl. The HTTP client's verdicts are checked
// against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// The first final answer (the first that is not an interim 1xx answer) in
// the bytes a peer wrote on one connection.
struct OracleReading {
  bool head = false;      // its head was read whole and accepted
  bool complete = false;  // and its body ended where its framing says
  int status = 0;
  std::string body;
  bool chunked = false;
  // Why the parser refused the bytes before the answer was complete; empty
  // when it did not ("the bytes ended" when they simply ran out).
  std::string refusal;
  // How many bytes the parser read before it refused them or stopped.
  std::size_t read = 0;
};

// `closed`: the peer closed the connection after the bytes, which ends a
// body that its close delimits.
OracleReading ReadFirstAnswer(std::string_view bytes, bool closed);

}  // namespace fuzz
