// What a peer writes back to the HTTP client. A loopback peer in this
// process (fuzz/answer_peer.h) answers the client's requests with the
// input's answers, one per request in turn, on one kept connection while
// the client keeps it, writing each in the pieces the input says; the
// request after them gets an answer of its own that holds a secret the
// input cannot know. Whatever the answers were, the client must not crash
// and must hold no more than its limits, and:
//
// - its verdict on each answer agrees with an independent parser's reading
//   of that answer's bytes (fuzz/response_oracle.h): a status the client
//   reports is the status of the first final answer the parser read whole
//   and accepted; a body the client reads whole is that answer's body,
//   which the parser saw end where its framing says. Where the two read the
//   framing differently the client must refuse, never guess. A 2xx whose
//   body the caller closes unread counts on its head alone, as a delivery
//   does: a body cut short after the head does not change what the peer
//   answered.
// - no request gets bytes that belonged to an earlier answer: an answer
//   checked against its own bytes alone, and the last request's secret.
//
// Where the parser refuses what the client may accept, the difference is
// listed in OracleAllows with its reason: the parser's strictness, or bytes
// that libcurl never hands over.
//
// Input: the first byte picks the requests' method and whether their bodies
// are read; the rest holds up to kMostAnswers answers, separated by "\xfd".
// In an answer, "\xff" and the byte after it end a piece and pause
// (byte % 8) * 100 us before the next (at most kMostPausing in all), and
// "\xfe" keeps the connection open after the answer (otherwise it is
// closed). Headers named Location are renamed, so that no redirect leads
// off loopback.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/answer_peer.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/response_oracle.h"
#include "plugins/internal/base/http_client.h"
#include "testing/http_fetch.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::size_t kMostAnswers = 4;
// Pauses stop counting beyond this, so that one input runs briefly.
constexpr microseconds kMostPausing{2000};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Renames every "location" (in any case) so that no header can redirect.
void DisarmRedirects(std::string& bytes) {
  constexpr std::string_view kName = "location";
  for (std::size_t i = 0; i + kName.size() <= bytes.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kName.size() && match; ++k) match = Lower(bytes[i + k]) == kName[k];
    if (match) bytes[i] = 'X';
  }
}

// One answer as the peer writes it, and as the oracle reads it.
struct Scripted {
  fuzz::AnswerPeer::Answer answer;
  std::string written;              // all its bytes
  std::vector<std::size_t> breaks;  // where a piece of it ends
};

std::vector<Scripted> Parse(std::string_view input) {
  std::vector<Scripted> script(1);
  microseconds paused{0};
  for (std::size_t i = 0; i < input.size(); ++i) {
    fuzz::AnswerPeer::Answer& answer = script.back().answer;
    if (answer.pieces.empty()) answer.pieces.emplace_back();
    const char c = input[i];
    if (c == '\xfd' && script.size() < kMostAnswers) {
      script.emplace_back();
    } else if (c == '\xff' && i + 1 < input.size()) {
      const microseconds pause = std::min(
          microseconds(static_cast<unsigned char>(input[++i]) % 8 * 100), kMostPausing - paused);
      answer.pieces.back().pause = pause;
      paused += pause;
      answer.pieces.emplace_back();
    } else if (c == '\xfe') {
      answer.close = false;
    } else {
      answer.pieces.back().bytes += c;
    }
  }
  // Disarmed as one text, so that no name split between pieces or answers
  // escapes; then cut again where the pieces were.
  std::string all;
  for (const Scripted& s : script) {
    for (const fuzz::AnswerPeer::Piece& piece : s.answer.pieces) all += piece.bytes;
  }
  DisarmRedirects(all);
  std::size_t at = 0;
  for (Scripted& s : script) {
    for (fuzz::AnswerPeer::Piece& piece : s.answer.pieces) {
      piece.bytes = all.substr(at, piece.bytes.size());
      at += piece.bytes.size();
      s.written += piece.bytes;
      s.breaks.push_back(s.written.size());
    }
  }
  return script;
}

std::string Secret() {
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[random() % 16];
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The head that holds offset `at`: from after the blank line before it to
// its own blank line, as lines without their line ends.
std::vector<std::string_view> HeadAt(std::string_view bytes, std::size_t at) {
  std::size_t line = 0;
  std::vector<std::string_view> lines;
  while (line < bytes.size()) {
    const std::size_t lf = bytes.find('\n', line);
    std::string_view text = bytes.substr(line, lf == std::string_view::npos ? lf : lf - line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const std::size_t next = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (text.empty()) {
      if (line > at) break;  // the blank line that ends the head holding `at`
      lines.clear();         // one that ends an earlier head
    } else {
      lines.push_back(text);
    }
    line = next;
  }
  return lines;
}

// True when the head holding offset `at` names one length, once or more:
// Content-Length lines, none folded, whose comma-separated members, without
// the spaces and tabs around them, are all the same digits.
bool NamesOneLength(std::string_view bytes, std::size_t at) {
  std::string_view length;
  int members = 0;
  bool in_length = false;
  for (std::string_view line : HeadAt(bytes, at)) {
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_length) return false;  // a folded length reads otherwise
      continue;
    }
    const std::size_t colon = line.find(':');
    in_length = colon != std::string_view::npos && Lower(line.substr(0, colon)) == "content-length";
    if (!in_length) continue;
    std::string_view value = line.substr(colon + 1);
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view member = value.substr(0, comma);
      while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) {
        member.remove_prefix(1);
      }
      while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) {
        member.remove_suffix(1);
      }
      if (member.empty() || member.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
      }
      if (members++ > 0 && member != length) return false;
      length = member;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return members > 0;
}

// The differences between the client and the parser that are the parser's
// own strictness, or bytes libcurl never hands over, each matched to the
// exact bytes that make it. `breaks` are the offsets at which the peer
// ended a piece, where a read of the client may end.
bool OracleAllows(const fuzz::OracleReading& oracle, std::string_view bytes,
                  const std::vector<std::size_t>& breaks) {
  if (bytes.empty()) return false;
  // A NUL byte in a head: libcurl 7.88 refuses a line that holds one ("nul
  // byte in header") when it has the line whole, but where its read holds
  // more after the NUL, it drops the rest of that read unseen and goes on
  // with the next read (corpus: nul_at_a_read_boundary,
  // nul_line_after_interim). Neither its reading nor the client's then sees
  // the bytes the parser refuses. Only a NUL with a piece written after it
  // is excused: one in the last piece is seen, and refused.
  if (!oracle.head) {
    const std::size_t nul = bytes.substr(0, oracle.read + 1).find('\0');
    for (const std::size_t at : breaks) {
      if (nul != std::string_view::npos && at > nul && at < bytes.size()) return true;
    }
  }
  // A head that names one length in a way http-parser refuses: repeated, as
  // "5, 5" or as the header twice, which HTTP lets a recipient take as the
  // one value (RFC 9110, 8.6), or with a tab beside it, which is white space
  // there like a space (corpus: same_length_twice, same_length_listed,
  // length_with_tab). The client takes the one length; it refuses lengths
  // that differ, which its own tests check.
  if (oracle.refusal == "HPE_UNEXPECTED_CONTENT_LENGTH" ||
      oracle.refusal == "HPE_INVALID_CONTENT_LENGTH") {
    return NamesOneLength(bytes, std::min(oracle.read, bytes.size() - 1));
  }
  return false;
}

bool Once() {
  // No proxy may carry the client's requests off loopback.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  return true;
}

}  // namespace

// Sends a request for each answer, checks what the client read of it, and
// then checks that the last request gets the secret.
void RunInput(fuzz::AnswerPeer& peer, std::uint8_t mode, const std::vector<Scripted>& script,
              const std::string& secret) {
  const base::HttpClient client(milliseconds(10000));
  for (std::size_t k = 0; k < script.size(); ++k) {
    const Scripted& s = script[k];
    const fuzz::OracleReading oracle = fuzz::ReadFirstAnswer(s.written, s.answer.close);
    base::HttpRequest request;
    request.method = (mode & 1) != 0 ? "POST" : "GET";
    if ((mode & 1) != 0) request.body = "{\"n\":1}";
    request.url = peer.url() + "/answer" + std::to_string(k);
    // An answer that neither ends nor closes keeps the client waiting for
    // the rest: a short deadline ends that wait. Any other is read whole
    // at once, but a loaded machine may take its time.
    const bool ends = oracle.complete || s.answer.close;
    request.context = base::Context().WithTimeout(milliseconds(ends ? 2000 : 10));
    // The client's verdict: the status it reported, and the body it read
    // whole, if it did.
    std::optional<int> status;
    std::optional<std::string> body;
    bool truncated = false;
    if (base::Result<base::HttpResponse> r = client.Do(request)) {
      status = r->status;
      if ((mode & 2) != 0) {
        std::string read;
        if (base::Result<bool> more = r->body.ReadUpTo(64 * 1024, read)) {
          body = std::move(read);
          truncated = *more;
        }
      }
      r->body.Close();
    }

    if (status && !OracleAllows(oracle, s.written, s.breaks)) {
      const std::string verdict =
          "answer " + std::to_string(k) + ": client read status " + std::to_string(*status);
      FUZZ_CHECK(oracle.head, verdict + ", the parser read no whole head (" + oracle.refusal + ")");
      FUZZ_CHECK(oracle.status == *status,
                 verdict + ", the parser read status " + std::to_string(oracle.status));
      if (body) {
        FUZZ_CHECK(truncated || oracle.complete,
                   verdict + " and a whole body, the parser no end of it (" + oracle.refusal + ")");
        FUZZ_CHECK(oracle.body.substr(0, truncated ? body->size() : std::string::npos) == *body,
                   verdict + " and body " + fuzz::Show(body->substr(0, 64)) + ", the parser body " +
                       fuzz::Show(oracle.body.substr(0, 64)));
      }
    }
    // An answer read is all written before the next request goes out, and
    // on loopback all in the client's socket: any of its bytes left over
    // are there to be seen. (One the client gave up on went with its
    // connection, and its request may never have gone out.)
    if (status) {
      FUZZ_CHECK(peer.AwaitWritten(k, milliseconds(10000)),
                 "answer " + std::to_string(k) + " read but never asked for");
      std::this_thread::sleep_for(microseconds(200));
    }
  }

  base::HttpRequest last;
  last.url = peer.url() + "/last";
  const base::Result<testing_support::FetchedAnswer> got = testing_support::Fetch(client, last);
  FUZZ_CHECK(got.has_value(), "last request failed: " + got.error().message());
  FUZZ_CHECK(got->status == 200 && got->body == secret,
             "last request got another answer: status " + std::to_string(got->status) + ", body " +
                 fuzz::Show(got->body.substr(0, 64)));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = Once();
  (void)ready;
  // One peer for the whole run; never destroyed, as the run ends by exit.
  static fuzz::AnswerPeer& peer = *new fuzz::AnswerPeer();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::vector<Scripted> script =
      Parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string secret = Secret();
  std::vector<fuzz::AnswerPeer::Answer> answers;
  for (const Scripted& s : script) answers.push_back(s.answer);
  peer.Begin(std::move(answers), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(secret.size()) + "\r\n\r\n" + secret);

  RunInput(peer, mode, script, secret);
  peer.End();
  return 0;
}
