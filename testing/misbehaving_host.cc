/*
 * Plays a detection host whose valid requests are sometimes met with broken, refused, stalled or
 * endless answers, drawn at random from a seed. Serve checks the request and builds the correct
 * answer; Misbehave then sends it as it is or spoils it. Both return whether the connection may
 * carry another request. Requests wrong in themselves get a plain refusal and never reach the
 * random draw. Once `well_behaved_` is set, new answers are good and the long-running loops end.
 */
#include "testing/misbehaving_host.h"

#include <httplib.h>

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/fake_host.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

enum class Kind {
  kGood,
  kInterimGood,       // 100 Continue, then the good answer
  kGoodStatusLine,    // the good answer, its head holding a line that starts with "HTTP/"
  kRefuse,            // a 4xx or 5xx
  kRefuseStatusLine,  // a refusal whose head holds a line that starts with "HTTP/"
  kResetBeforeHead,
  kResetAfterHead,  // the good head and half its body, then a reset
  kClose,           // a close without an answer
  kStall,           // no answer until the client gives up
  kEndlessBody,     // a body that never ends
};

struct Weighted {
  Kind kind;
  double weight;  // the stall's comes from the options
};
// Weights are relative, not percentages. With a stall weight of 0 they sum to 105.5, so about 85%
// of the answers are plainly good.
constexpr Weighted kWeights[] = {
    {Kind::kGood, 90},
    {Kind::kInterimGood, 1},
    {Kind::kGoodStatusLine, 2},
    {Kind::kRefuse, 3},
    {Kind::kRefuseStatusLine, 3},
    {Kind::kResetBeforeHead, 1.5},
    {Kind::kResetAfterHead, 1.5},
    {Kind::kClose, 1.5},
    {Kind::kStall, 0},
    {Kind::kEndlessBody, 2},
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kGood:
      return "good";
    case Kind::kInterimGood:
      return "100 Continue, then good";
    case Kind::kGoodStatusLine:
      return "good + HTTP/1.1 503 line";
    case Kind::kRefuse:
      return "refuse";
    case Kind::kRefuseStatusLine:
      return "refuse + HTTP/ line";
    case Kind::kResetBeforeHead:
      return "reset before the head";
    case Kind::kResetAfterHead:
      return "reset after the head";
    case Kind::kClose:
      return "close without an answer";
    case Kind::kStall:
      return "stall until the client gives up";
    case Kind::kEndlessBody:
      return "body that never ends";
  }
  return "";
}

// Indexed by the integer value of Request, so the names must stay in that enum's order.
const char* RequestName(int kind) {
  static constexpr const char* kNames[] = {"page", "snapshot", "heartbeat"};
  return kNames[kind];
}

// A good answer: its status line, its fields and its body.
struct Answer {
  std::string status_line;  // "HTTP/1.1 200 OK"
  std::string content_type;
  std::string body;
  std::string Head(const std::string& extra = "") const {
    std::string head = status_line + "\r\n" + extra;
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    // A 204 answer has no body, and HTTP forbids a Content-Length in it.
    if (!status_line.starts_with("HTTP/1.1 204")) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return head + "\r\n";
  }
};

std::optional<std::int64_t> Decimal(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "", "12x" and values too large for 64 bits are all rejected.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

MisbehavingHost::MisbehavingHost(MisbehavingHostOptions options)
    : options_(std::move(options)), feed_({options_.camera}) {
  // Each request kind has its own generator, so the draws for pages do not depend on how many
  // snapshots or heartbeats come between them.
  for (std::uint64_t i = 0; i < 3; ++i) rng_[i].seed(options_.seed + 0x9e3779b97f4a7c15 * (i + 1));
  server_ = std::make_unique<RawServer>(
      [this](RawServer::Connection& c) {
        do {
          if (!Serve(c)) return;
        } while (c.NextRequest());
      },
      RawServer::Options{.tls = options_.tls});
}

MisbehavingHost::~MisbehavingHost() { Finish(); }

void MisbehavingHost::Finish() {
  // Set before the server is destroyed, because the stall and endless-body loops poll this flag
  // and would otherwise run until the client leaves. A second call finds the pointer already null
  // and does nothing more.
  well_behaved_ = true;
  server_.reset();
}

// The bytes depend on the id alone, so a test can work out what it should have received. Only the
// JPEG start and end markers are real; the middle is text.
std::string MisbehavingHost::Snapshot(std::int64_t id) {
  return "\xff\xd8\xff\xe0jpeg-" + std::to_string(id) + "\xff\xd9";
}

std::map<std::string, long> MisbehavingHost::Behaviours() const {
  std::lock_guard lock(mu_);
  return behaviours_;
}

void MisbehavingHost::Count(const std::string& behaviour) {
  std::lock_guard lock(mu_);
  ++behaviours_[behaviour];
}

bool MisbehavingHost::Serve(RawServer::Connection& c) {
  const std::string target = c.target();
  const std::string path = target.substr(0, target.find('?'));
  const std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
  const std::string pages = "/api/plugin/detections/" + options_.camera;
  const auto refuse = [&](const char* status_line) {
    ++refused_for_cause_;
    return c.Send(std::string(status_line) + "\r\nContent-Length: 0\r\n\r\n");
  };
  // Checked before the path, so even an unknown path gets 401 without the right token.
  if (c.header("Authorization") != "Bearer " + options_.token) {
    return refuse("HTTP/1.1 401 Unauthorized");
  }
  if (c.method() == "GET" && path == pages) {
    ++pages_;
    httplib::Request req;
    httplib::detail::parse_query_text(query, req.params);
    const auto q = ParsePageQuery(req);
    if (!q) return refuse("HTTP/1.1 400 Bad Request");
    const Answer good{"HTTP/1.1 200 OK", "application/json",
                      feed_.PageJson(options_.camera, *q, nullptr)};
    return Misbehave(c, Request::kPage, good.Head() + good.body);
  }
  constexpr std::string_view kSnapshotEnd = "/snapshot.jpg";
  // The length test guarantees at least one character of id. Without it, "<pages>/snapshot.jpg"
  // would pass, its one slash serving both prefix and suffix, and the length computed below would
  // wrap around.
  if (c.method() == "GET" && path.starts_with(pages + "/") && path.ends_with(kSnapshotEnd) &&
      path.size() > pages.size() + 1 + kSnapshotEnd.size()) {
    ++snapshots_;
    const std::optional<std::int64_t> id = Decimal(std::string_view(path).substr(
        pages.size() + 1, path.size() - pages.size() - 1 - kSnapshotEnd.size()));
    if (!id || !feed_.Has(options_.camera, *id)) return refuse("HTTP/1.1 404 Not Found");
    const Answer good{"HTTP/1.1 200 OK", "image/jpeg", Snapshot(*id)};
    return Misbehave(c, Request::kSnapshot, good.Head() + good.body);
  }
  if (c.method() == "POST" && path == "/api/plugin/heartbeat") {
    ++heartbeats_;
    return Misbehave(c, Request::kHeartbeat, Answer{"HTTP/1.1 204 No Content", "", ""}.Head());
  }
  return refuse("HTTP/1.1 404 Not Found");
}

bool MisbehavingHost::Misbehave(RawServer::Connection& c, Request request,
                                const std::string& good_answer) {
  const int r = static_cast<int>(request);
  Kind kind = Kind::kGood;
  std::uint64_t variant = 0;
  if (!well_behaved_) {
    std::vector<double> weights;
    for (const Weighted& w : kWeights) {
      weights.push_back(w.kind == Kind::kStall ? options_.stall_weight : w.weight);
    }
    // Connections share the generators, so both draws happen under the lock. It is released at the
    // end of this block, before Count takes the same mutex.
    std::lock_guard lock(mu_);
    kind =
        kWeights[std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng_[r])]
            .kind;
    variant = rng_[r]() >> 8;
  }
  if (kind != Kind::kGood) Count(std::string(RequestName(r)) + ": " + KindName(kind));
  // Head always ends with an empty line, so the search succeeds; a heartbeat's body is then empty.
  const std::size_t head_end = good_answer.find("\r\n\r\n") + 4;
  const std::string good_head = good_answer.substr(0, head_end);
  const std::string good_body = good_answer.substr(head_end);
  switch (kind) {
    case Kind::kGood:
      return c.Send(good_answer);
    case Kind::kInterimGood:
      return c.Send("HTTP/1.1 100 Continue\r\n\r\n" + good_answer);
    case Kind::kGoodStatusLine:
      // The line goes right after the status line, so that a reader that
      // takes it for a new status also loses the fields before it.
      return c.Send(good_head.substr(0, good_head.find("\r\n") + 2) +
                    "HTTP/1.1 503 Service Unavailable\r\n" +
                    good_head.substr(good_head.find("\r\n") + 2) + good_body);
    case Kind::kRefuse: {
      static constexpr const char* kLines[] = {"HTTP/1.1 503 Service Unavailable",
                                               "HTTP/1.1 500 Internal Server Error",
                                               "HTTP/1.1 429 Too Many Requests"};
      return c.Send(std::string(kLines[variant % 3]) + "\r\nContent-Length: 0\r\n\r\n");
    }
    case Kind::kRefuseStatusLine: {
      // The good body with a refusal's head that holds a good status line.
      const std::string type = request == Request::kPage       ? "application/json"
                               : request == Request::kSnapshot ? "image/jpeg"
                                                               : "text/plain";
      const std::string length = "Content-Length: " + std::to_string(good_body.size()) + "\r\n";
      // A variant of 4 gives 4 % 3 = 1, the 401 form. The default form puts the misleading line in
      // an interim 100 answer, ahead of the real 503.
      switch (variant % 3) {
        case 0:
          return c.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + type +
                        "\r\nHTTP/2: 200\r\n" + length + "\r\n" + good_body);
        case 1:
          return c.Send("HTTP/1.1 401 Unauthorized\r\nHTTP/x: 200 ok\r\nContent-Type: " + type +
                        "\r\n" + length + "\r\n" + good_body);
        default:
          return c.Send(
              "HTTP/1.1 100 Continue\r\nHTTP/1.1: 200\r\n\r\nHTTP/1.1 503 Service "
              "Unavailable\r\nContent-Length: 0\r\n\r\n");
      }
    }
    case Kind::kResetBeforeHead:
      c.Reset();
      return false;
    case Kind::kResetAfterHead:
      // A body of "[]" is cut to "[" while the head still announces 2 bytes. A heartbeat has no
      // body, so its complete 204 goes out before the reset.
      c.Send(good_head + good_body.substr(0, good_body.size() / 2));
      c.Reset();
      return false;
    case Kind::kClose:
      return false;
    case Kind::kStall:
      // Waits in slices of 100 ms so that a change of `well_behaved_` is noticed soon.
      while (!well_behaved_ && !c.AwaitClose(100ms)) {
      }
      return false;
    case Kind::kEndlessBody: {
      // A page whose array closes while its announced length runs on, or
      // one that never closes; a snapshot or a heartbeat in endless chunks.
      bool sent = false;
      std::string piece;
      auto pause = 20ms;
      // The cut works because Content-Length is the last field that Head writes. Trailing spaces
      // keep the JSON valid, so only the announced length tells the reader to go on. At 1024 bytes
      // every 20 ms, the promised 1000000000 bytes would take over five hours.
      if (request == Request::kPage && variant % 2 == 0) {
        const std::string head = good_head.substr(0, good_head.find("Content-Length:"));
        sent = c.Send(head + "Content-Length: 1000000000\r\n\r\n" + good_body);
        piece = std::string(1024, ' ');
      } else if (request == Request::kPage) {
        sent = c.Send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n");
        // Chunk sizes are hexadecimal: "10000" announces 0x10000, or 65536, bytes.
        piece = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        pause = 0ms;
      } else {
        // A heartbeat gets a 200 here, as a 204 could not carry a body. It keeps the 20 ms pause,
        // while snapshots stream at full speed.
        sent = c.Send(std::string("HTTP/1.1 200 OK\r\n") +
                      (request == Request::kSnapshot ? "Content-Type: image/jpeg\r\n" : "") +
                      "Transfer-Encoding: chunked\r\n\r\n4\r\n\xff\xd8\xff\xe0\r\n");
        piece = "10000\r\n" + std::string(0x10000, 'U') + "\r\n";
        if (request == Request::kSnapshot) pause = 0ms;
      }
      // Ends when a send or pause fails or the host turns well-behaved. The answer is unfinished
      // either way, so the connection is reset and not reused.
      while (sent && !well_behaved_ && c.Send(piece) && (pause == 0ms || c.Pause(pause))) {
      }
      c.Reset();
      return false;
    }
  }
  return false;
}

}  // namespace testing_support
