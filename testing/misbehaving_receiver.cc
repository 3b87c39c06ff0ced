/*
 * Each connection runs through Serve, which records a request, draws a Plan for it with Choose,
 * reads the body and lets Act carry the plan out; the two early kinds act before the body is read,
 * the others after it. Act sends its answers through Answer or AnswerCut, which add what was
 * written to the connection's record. Connections share one generator, one record and one set of
 * counters under mu_, and one atomic clock that puts requests and answers of all connections in a
 * single order. Setting well_behaved_ ends the endless loops and makes Choose return the plain 204
 * plan. Finish stops the server before it hands the record out.
 */
#include "testing/misbehaving_receiver.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/receiver_hmac.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr char kPluginId[] = "com.korrimandel.pelorin";

// What the receiver does with one request.
enum class Kind {
  kAccept,            // a 2xx, framed by length or chunks
  kInterimAccept,     // 100 Continue, then 204
  kAcceptStatusLine,  // a 2xx whose head holds a line that starts with "HTTP/"
  kRefuse,            // a 4xx or 5xx
  kRefuseStatusLine,  // a refusal whose head holds a line that starts with "HTTP/"
  kRedirect,          // to the hook itself
  kEarlyAccept,       // 204 before the body is read
  kEarlyRefuse,       // 503 before the body is read
  kResetBeforeHead,   // a reset instead of an answer
  kResetMidHead,      // part of a head, then a reset
  kResetAfterHead,    // a head and part of its body, then a reset
  kClose,             // a close without an answer
  kStall,             // no answer until the client gives up
  kEndlessBody,       // a head whose chunked body never ends
  kStray,             // an answer, then an unasked 204, at once or a little later
};

struct Weighted {
  Kind kind;
  double weight;  // the stall's comes from the options
};
// The weights are relative. Without the stall they sum to 101, so at a stall weight of 0.5 a plain
// accept comes up 44 times in 101.5, about 43 %, and a stall about once in 200 requests. The row
// that is drawn gives the kind, so the order of the rows is part of what a seed repeats.
constexpr Weighted kWeights[] = {
    {Kind::kAccept, 44},      {Kind::kInterimAccept, 3},    {Kind::kAcceptStatusLine, 3},
    {Kind::kRefuse, 5},       {Kind::kRefuseStatusLine, 9}, {Kind::kRedirect, 3},
    {Kind::kEarlyAccept, 4},  {Kind::kEarlyRefuse, 2},      {Kind::kResetBeforeHead, 2},
    {Kind::kResetMidHead, 2}, {Kind::kResetAfterHead, 3},   {Kind::kClose, 2},
    {Kind::kStall, 0},        {Kind::kEndlessBody, 3},      {Kind::kStray, 16},
};

// One complete answer, with its body where it has one. `status` is the final status that goes into
// the record, which need not be the first one on the wire: an entry may open with a 100. `note`
// names the answer in the record and in the counters.
struct Head {
  int status;
  const char* bytes;
  const char* note;
};

// 2xx answers, each with its framing.
constexpr Head kAccepts[] = {
    {204, "HTTP/1.1 204 No Content\r\n\r\n", "204"},
    {200, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok", "200"},
    {201, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "201"},
    {202, "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     "202 chunked"},
};
constexpr Head kRefusals[] = {
    {400, "HTTP/1.1 400 Bad Request\r\nContent-Length: 7\r\n\r\nrefused", "400"},
    {401, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 7\r\n\r\nrefused", "401"},
    {404, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404"},
    {409, "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n", "409"},
    {429, "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n", "429"},
    {500, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\n\r\nrefused", "500"},
    {502, "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "502 chunked"},
    {503, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "503"},
};
// Refusals whose heads hold a line that a careless reader takes for a new
// status line, and 2xx answers with such a line.
constexpr Head kRefusalsWithStatusLines[] = {
    {503, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nHTTP/2: 204\r\n\r\n",
     "503 + HTTP/2: 204"},
    {401, "HTTP/1.1 401 Unauthorized\r\nHTTP/x: 200 ok\r\nContent-Length: 0\r\n\r\n",
     "401 + HTTP/x: 200 ok"},
    {503,
     "HTTP/1.1 100 Continue\r\nHTTP/1.1: 204\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n"
     "Content-Length: 0\r\n\r\n",
     "100 + HTTP/1.1: 204, then 503"},
    {302, "HTTP/1.1 302 Found\r\nHTTP/1.1: 204\r\nContent-Length: 0\r\n\r\n",
     "302 + HTTP/1.1: 204"},
    {500,
     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nHTTP/1.1 204 No Content\r\n\r\n",
     "500 + HTTP/1.1 204 No Content"},
};
// The status on the first line is the true one and the one recorded; a reader that takes the inner
// line for a new status would see 503 and deliver again.
constexpr Head kAcceptsWithStatusLines[] = {
    {204, "HTTP/1.1 204 No Content\r\nHTTP/1.1 503 Service Unavailable\r\n\r\n",
     "204 + HTTP/1.1 503 Service Unavailable"},
    {200, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nHTTP/1.1: 503\r\n\r\n", "200 + HTTP/1.1: 503"},
};
// 307 and 308 ask the client to repeat the POST with its body, while 301 and 302 let many clients
// turn it into a GET. The location is the path that url() ends with.
constexpr Head kRedirects[] = {
    {307, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /hook\r\nContent-Length: 0\r\n\r\n", "307"},
    {308, "HTTP/1.1 308 Permanent Redirect\r\nLocation: /hook\r\nContent-Length: 0\r\n\r\n", "308"},
    {302, "HTTP/1.1 302 Found\r\nLocation: /hook\r\nContent-Length: 0\r\n\r\n", "302"},
    {301, "HTTP/1.1 301 Moved Permanently\r\nLocation: /hook\r\nContent-Length: 0\r\n\r\n", "301"},
};

constexpr char k204[] = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr char k503[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// Any variant is valid, since it wraps at the table's length: 10 in the eight refusals gives row
// 2, the 404.
template <std::size_t N>
const Head& Pick(const Head (&heads)[N], std::size_t variant) {
  return heads[variant % N];
}

// Standard base64 without line breaks; nullopt when `text` is not that.
std::optional<std::string> DecodeBase64(const std::string& text) {
  // Four characters make three bytes, so any other length is no padded base64, and the buffer
  // below has exactly the size the decoder can fill.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of 3. "QQ=="
  // gives n = 3 with two padding signs, which leaves the one byte "A".
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string Millis(std::chrono::microseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Whether `doc`, a delivery read on `c`, is the service's document for its
// delivery id: the headers name the same id and plugin, and the snapshot is
// that detection's when one is expected.
bool DocumentMatches(const nlohmann::json& doc, const RawServer::Connection& c,
                     const MisbehavingReceiverOptions& options) {
  // A field that is absent or no string reads as empty instead of throwing, and then fails the
  // comparison with a value that is not empty.
  const auto text = [&doc](const char* key) -> std::string {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto detection = doc.find("detection");
  if (detection == doc.end() || !detection->is_object()) return false;
  const auto id_field = detection->find("id");
  if (id_field == detection->end() || !id_field->is_string()) return false;
  const std::string id = id_field->get<std::string>();
  const std::string delivery_id = text("delivery_id");
  // With camera "cam1" and detection id "42", both the document and the header must say
  // "cam1:detection:42".
  if (delivery_id != options.camera + ":detection:" + id ||
      c.header("X-Tesk-Delivery-Id") != delivery_id || text("camera_id") != options.camera ||
      text("plugin_id") != kPluginId || c.header("X-Tesk-Plugin") != kPluginId) {
    return false;
  }
  const auto evidence = doc.find("evidence_jpeg_base64");
  // When no snapshot is expected, a delivery that carries the field at all does not match.
  if (!options.snapshot) return evidence == doc.end();
  if (evidence == doc.end() || !evidence->is_string()) return false;
  const std::optional<std::string> jpeg = DecodeBase64(evidence->get<std::string>());
  std::int64_t number = 0;
  // The whole id must be a number, so "42x" fails although 42 can be read from it. The snapshot is
  // made only once the number and the base64 have both been read.
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  return jpeg && ec == std::errc() && end == id.data() + id.size() &&
         *jpeg == options.snapshot(number);
}

}  // namespace

// What Choose decided for one request. The defaults are the well-behaved plan: accept with the
// first row of the table, a 204. The stray fields matter for kStray alone.
struct MisbehavingReceiver::Plan {
  Kind kind = Kind::kAccept;
  std::size_t variant = 0;
  bool stray_at_once = false;
  std::chrono::microseconds stray_delay{0};
  bool early() const { return kind == Kind::kEarlyAccept || kind == Kind::kEarlyRefuse; }
};

// The server is made in the body, after the other members exist, because its callback uses them
// from the first connection on. whole_request is false since Serve reads the body itself, after an
// early kind has answered.
MisbehavingReceiver::MisbehavingReceiver(MisbehavingReceiverOptions options)
    : options_(std::move(options)), rng_(options_.seed) {
  server_ =
      std::make_unique<RawServer>([this](RawServer::Connection& c) { Serve(c); },
                                  RawServer::Options{.whole_request = false, .tls = options_.tls});
}

// The flag comes first: Stall and Endless look at it, and without it their connections would hold
// up the server's end until the client went away.
MisbehavingReceiver::~MisbehavingReceiver() {
  well_behaved_ = true;
  server_.reset();
}

// The record is moved out only after the server is gone, when no Serve can still write to it by
// index. url() and connections() use server_ and must not be called afterwards; Behaviours() may
// be.
std::vector<ReceiverConnection> MisbehavingReceiver::Finish() {
  well_behaved_ = true;
  server_.reset();
  std::lock_guard lock(mu_);
  return std::move(record_);
}

std::map<std::string, long> MisbehavingReceiver::Behaviours() const {
  std::lock_guard lock(mu_);
  return behaviours_;
}

double MisbehavingReceiver::Elapsed() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
      .count();
}

void MisbehavingReceiver::Count(const std::string& behaviour) {
  std::lock_guard lock(mu_);
  ++behaviours_[behaviour];
}

// All draws happen under one lock, as connections share the generator. The variant and the stray
// fields are drawn whatever the kind, so a kind that ignores them still uses up its numbers.
MisbehavingReceiver::Plan MisbehavingReceiver::Choose() {
  Plan plan;
  // Returns before touching the generator: the default plan is the good one.
  if (well_behaved_) return plan;
  std::vector<double> weights;
  for (const Weighted& w : kWeights) {
    weights.push_back(w.kind == Kind::kStall ? options_.stall_weight : w.weight);
  }
  std::lock_guard lock(mu_);
  plan.kind =
      kWeights[std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng_)].kind;
  plan.variant = static_cast<std::size_t>(rng_() >> 8);
  // One stray in four follows its answer with no pause.
  plan.stray_at_once = rng_() % 4 == 0;
  // Long enough for the next delivery to be on its way; longer over TLS,
  // where each write costs more.
  const std::int64_t most_us = options_.tls != nullptr ? 250'000 : 50'000;
  plan.stray_delay =
      std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(300, most_us)(rng_));
  return plan;
}

void MisbehavingReceiver::Serve(RawServer::Connection& c) {
  std::size_t conn = 0;
  {
    // The connection is remembered by index, not by reference: another connection's push_back may
    // move the whole vector.
    std::lock_guard lock(mu_);
    conn = record_.size();
    record_.push_back({.number = c.number()});
  }
  do {
    // The id from the header stands in until the body has been parsed, so a request whose body
    // breaks off can still be told by its delivery.
    ReceivedRequest request{.delivery_id = c.header("X-Tesk-Delivery-Id")};
    request.seq = Tick();
    request.at_ms = Elapsed();
    ++requests_;
    std::size_t index = 0;
    {
      // The request is recorded before anything is done with it, so an early answer refers to an
      // entry that exists. The same entry is overwritten below once the body is known.
      std::lock_guard lock(mu_);
      index = record_[conn].requests.size();
      record_[conn].requests.push_back(request);
    }
    const Plan plan = Choose();
    bool go_on = true;
    if (plan.early()) go_on = Act(c, conn, index, plan);
    request.body_whole = c.ReadWholeBody();
    if (request.body_whole) {
      const std::string body(c.body());
      request.signature_ok = SignatureMatches(options_.secret, body, c.header("X-Tesk-Signature"));
      // With exceptions off, text that is no JSON gives a discarded value, which is no object; the
      // id then stays null and document_ok false.
      const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
      const std::string* id = nullptr;
      if (doc.is_object() && doc.contains("delivery_id") && doc["delivery_id"].is_string()) {
        id = doc["delivery_id"].get_ptr<const std::string*>();
        request.delivery_id = *id;
      }
      request.document_ok = id != nullptr && DocumentMatches(doc, c, options_);
    }
    {
      std::lock_guard lock(mu_);
      record_[conn].requests[index] = request;
    }
    // A body that broke off gets no answer here, but its request stays in the record with
    // body_whole false.
    if (!request.body_whole) return;
    if (!plan.early()) go_on = Act(c, conn, index, plan);
    // An early kind's result is looked at only now, so the body is still read and checked after an
    // early answer.
    if (!go_on) return;
  } while (c.NextRequest());
}

bool MisbehavingReceiver::Answer(RawServer::Connection& c, std::size_t conn,
                                 std::optional<std::size_t> request, int status,
                                 const std::string& head, const std::string& body,
                                 const std::string& note) {
  // The tick is taken before the first byte goes out. Whatever the client does on seeing the
  // answer, such as sending its next request, therefore gets a higher number.
  WrittenAnswer a{
      .status = status, .seq = Tick(), .at_ms = Elapsed(), .for_request = request, .note = note};
  a.head_whole = c.Send(head);
  a.body_whole = a.head_whole && c.Send(body);
  std::lock_guard lock(mu_);
  record_[conn].answers.push_back(a);
  return a.body_whole;
}

void MisbehavingReceiver::AnswerCut(RawServer::Connection& c, std::size_t conn, std::size_t request,
                                    const std::string& bytes, const std::string& note) {
  // The status and the two whole flags are left at their defaults, since the client never got a
  // complete head.
  WrittenAnswer a{.seq = Tick(), .at_ms = Elapsed(), .for_request = request, .note = note};
  c.Send(bytes);
  std::lock_guard lock(mu_);
  record_[conn].answers.push_back(a);
}

bool MisbehavingReceiver::Act(RawServer::Connection& c, std::size_t conn, std::size_t request,
                              const Plan& plan) {
  // A whole answer from a table, head and body in one.
  const auto answer = [&](const Head& h) {
    return Answer(c, conn, request, h.status, h.bytes, "", h.note);
  };
  switch (plan.kind) {
    case Kind::kAccept: {
      // The flag is read again because it may have been set after Choose drew this plan; the
      // answer is then the plain 204 as well. The prefixes "good " and "good 204, clean phase" are
      // what the property run filters its totals by, so they must stay in step with it.
      const Head& h = well_behaved_ ? kAccepts[0] : Pick(kAccepts, plan.variant);
      Count(well_behaved_ ? "good 204, clean phase" : "good " + std::string(h.note));
      return answer(h);
    }
    case Kind::kInterimAccept:
      Count("100 Continue, then 204");
      return Answer(c, conn, request, 204, "HTTP/1.1 100 Continue\r\n\r\n" + std::string(k204), "",
                    "100, then 204");
    case Kind::kAcceptStatusLine: {
      const Head& h = Pick(kAcceptsWithStatusLines, plan.variant);
      Count("accept " + std::string(h.note));
      return answer(h);
    }
    case Kind::kRefuse: {
      const Head& h = Pick(kRefusals, plan.variant);
      Count("refuse " + std::string(h.note));
      return answer(h);
    }
    case Kind::kRefuseStatusLine: {
      const Head& h = Pick(kRefusalsWithStatusLines, plan.variant);
      Count("refuse " + std::string(h.note));
      return answer(h);
    }
    case Kind::kRedirect: {
      const Head& h = Pick(kRedirects, plan.variant);
      Count("redirect " + std::string(h.note) + " to itself");
      return answer(h);
    }
    case Kind::kEarlyAccept:
      Count("204 before the body");
      return Answer(c, conn, request, 204, k204, "", "204 before the body");
    case Kind::kEarlyRefuse:
      Count("503 before the body");
      return Answer(c, conn, request, 503, k503, "", "503 before the body");
    case Kind::kResetBeforeHead:
      Count("reset before the head");
      // Nothing is recorded as an answer, so the request stands in the record without one.
      c.Reset();
      return false;
    case Kind::kResetMidHead:
      Count("reset within the head");
      // The cut falls within the reason phrase: the client has read 204 but never the end of the
      // head, so this is no acceptance.
      AnswerCut(c, conn, request, "HTTP/1.1 204 No", "head cut by a reset");
      c.Reset();
      return false;
    case Kind::kResetAfterHead: {
      // Even variants promise success, odd ones refusal. The head announces 100 bytes and only the
      // three of "cut" follow before the reset.
      const bool accept = plan.variant % 2 == 0;
      const std::string status = accept ? "200" : "503";
      Count("reset after a " + status + " head");
      Answer(c, conn, request, accept ? 200 : 503,
             "HTTP/1.1 " + status + (accept ? " OK" : " Service Unavailable") +
                 "\r\nContent-Length: 100\r\n\r\n",
             "cut", status + ", body cut by a reset");
      c.Reset();
      return false;
    }
    case Kind::kClose:
      Count("close without an answer");
      return false;
    case Kind::kStall:
      Count("stall until the client gives up");
      Stall(c);
      return false;
    case Kind::kEndlessBody: {
      const bool accept = plan.variant % 2 == 0;
      const std::string status = accept ? "200" : "503";
      Count(status + " with a body that never ends");
      // The head is recorded before the chunks start, so the record holds the status even when the
      // client leaves at once.
      if (!Answer(c, conn, request, accept ? 200 : 503,
                  "HTTP/1.1 " + status + (accept ? " OK" : " Service Unavailable") +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "", status + ", body never ends")) {
        return false;
      }
      Endless(c);
      return false;
    }
    case Kind::kStray: {
      // Three first answers in four are a 204, the fourth a 503. After a 503 the stray 204 is the
      // harder test: a client that reuses the connection could take it for the answer to its next
      // request.
      const bool accept = plan.variant % 4 != 0;
      const std::string first = accept ? "204" : "503";
      const std::string when = plan.stray_at_once ? "at once" : "after " + Millis(plan.stray_delay);
      // The counter says only "at once" or "later", which keeps the number of names small; the
      // exact delay goes into the record's note.
      Count("stray 204 " + std::string(plan.stray_at_once ? "at once" : "later") + " after " +
            first);
      if (!Answer(c, conn, request, accept ? 204 : 503, accept ? k204 : k503, "", first))
        return false;
      if (!plan.stray_at_once) std::this_thread::sleep_for(plan.stray_delay);
      // Recorded for no request. The connection stays open if the write succeeds, so that a
      // further request can meet the stray bytes.
      return Answer(c, conn, std::nullopt, 204, k204, "", "stray 204 " + when);
    }
  }
  return false;
}

void MisbehavingReceiver::Endless(RawServer::Connection& c) {
  // The chunk size is hexadecimal: 400 is 1024 bytes, the same as 0x400. The closing chunk of size
  // 0 is never sent, and with a pause of 20 ms the flow stays near 50 KiB a second.
  const std::string chunk = "400\r\n" + std::string(0x400, 'x') + "\r\n";
  while (!well_behaved_ && c.Send(chunk) && c.Pause(20ms)) {
  }
  c.Reset();
}

void MisbehavingReceiver::Stall(RawServer::Connection& c) {
  // Waiting in steps of 100 ms lets BehaveWell or Finish end a stall within about that time.
  while (!well_behaved_ && !c.AwaitClose(100ms)) {
  }
}

}  // namespace testing_support
