// Judges what a webhook receiver recorded against the feed the service read
// and the cursor it saved: which kept detections were lost, counted though
// the receiver refused them, taken out of order, or accepted more than once.
// It knows nothing of how the record was made, so a property run, a fault
// injected by a test, or a record file read by the delivery_check tool are
// judged alike.
//
// What "accepted" means. HTTP/1.1 matches answers to requests by their order
// on a connection, and so does the checker: the n-th answer the receiver
// wrote on a connection answers the n-th request it read there, whatever the
// receiver meant it for. An answer counts once its whole head (the final
// status line and its fields, after any interim 1xx answer) was written; its
// body plays no part, since the service reads no answer body of a delivery.
// So a second, unasked 204 that a receiver writes after an answer answers the
// next request on that connection, and accepts it: no client can tell it
// from the real answer on a reused HTTP/1.1 connection. An answer with no
// request at its place (a stray on a connection the client then dropped)
// answers nothing; a request with no answer at its place (the receiver
// closed, reset or stalled) is not accepted. A request that a client sends
// again on a fresh connection after its first connection closed without an
// answer is one more request, judged on its own connection.
//
// A client may also drop an answer it did not ask for and keep the
// connection: libcurl discards the bytes that arrive together with an
// answer, past its end. From then on it takes each request's answer from
// further down the connection than HTTP's order says, but never one written
// after the receiver's own answer to that request, nor one written after the
// next request was read (it reads nothing between two requests). So a
// request is accepted when an answer with a 2xx status stands anywhere from
// its own place in HTTP's order up to the first of those two bounds. Without
// unasked answers all three places are the same one.
//
// When things happened. The receiver numbers its events from one counter:
// a request takes its number just after its head has been read, an answer
// just before its first byte is written. A client cannot act on an answer
// before it is written, and its next request is read after it was sent; so
// whenever a request's number is below every accepting answer of a
// detection, the request was sent before any acceptance of that detection
// existed, however the receiver's threads were scheduled.
//
// The verdict, for the kept detections (those the filter passes):
// - lost: never accepted by any request;
// - counted_though_refused: never accepted, and yet the service moved past
//   it: a request for a later kept detection was read, or the cursor ended
//   past it;
// - out_of_order: accepted, but a request for a later kept detection was read
//   before the first accepting answer of this one began, so the service went
//   on before this one had been accepted (its first acceptance is out of feed
//   order);
// - duplicated: accepted by more than one request (allowed by at-least-once
//   delivery, counted);
// and, for every request:
// - unexpected: its delivery id names no kept detection of the feed;
// - malformed: its body arrived whole, but its signature does not verify or
//   its document is not the one the service makes for its delivery id.
// A run passes when all but the duplicates are empty. Lost detections that
// were not counted though refused are ones the service never got past: after
// a final drain with well-behaved peers there should be none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// One detection of the feed, in feed order (ascending time, then id).
struct FeedEntry {
  std::int64_t id = 0;
  std::int64_t time_ms = 0;
  bool kept = false;  // passes the service's filter: it must be delivered
};

// One request as the receiver read it.
struct ReceivedRequest {
  // The signed body's "delivery_id"; the X-Tesk-Delivery-Id header when the
  // body did not arrive whole or is no document.
  std::string delivery_id{};
  bool body_whole = false;    // every byte its Content-Length announced arrived
  bool signature_ok = false;  // X-Tesk-Signature is the body's HMAC (only with body_whole)
  // The body is the service's document for its delivery id: the header names
  // the same id, and the attached snapshot, if any, is that detection's.
  bool document_ok = false;
  std::uint64_t seq = 0;  // the receiver's event number, taken just after the head was read
  double at_ms = 0;       // when, for people reading a report
};

// One answer as the receiver wrote it.
struct WrittenAnswer {
  int status = 0;           // of the final status line; an interim 1xx is not counted
  bool head_whole = false;  // the whole head was written
  bool body_whole = false;  // and its body, as its head framed it
  std::uint64_t seq = 0;    // the receiver's event number, taken before its first byte
  double at_ms = 0;
  // The request, by its place among the connection's requests (from 0),
  // that the receiver wrote this answer for; none for an answer nobody
  // asked for.
  std::optional<std::size_t> for_request{};
  std::string note{};  // what the receiver meant by it, for reports ("stray 204 after 12 ms")
};

// One connection the receiver accepted, in the order of its events.
struct ReceiverConnection {
  std::size_t number = 0;  // the order in which the receiver accepted it
  std::vector<ReceivedRequest> requests{};
  std::vector<WrittenAnswer> answers{};
};

// The position in cursor.json: after (from_ms, after_id) in feed order, or
// at from_ms and later when after_id is absent.
struct CursorPosition {
  std::int64_t from_ms = 0;
  std::optional<std::int64_t> after_id{};
};

// Everything the checker judges.
struct DeliveryRun {
  std::string camera{};  // delivery ids are "<camera>:detection:<id>"
  std::vector<FeedEntry> feed{};
  std::vector<ReceiverConnection> connections{};
  std::optional<CursorPosition> cursor{};  // the cursor file at the end; none: no file
};

struct DeliveryVerdict {
  std::size_t kept = 0;               // kept detections in the feed
  std::size_t requests = 0;           // requests read, of every kind
  std::size_t accepted_requests = 0;  // requests accepted (see above)
  std::size_t delivered = 0;          // kept detections accepted at least once
  std::size_t extra_acceptances = 0;  // acceptances beyond the first of each detection
  // Detection ids, in feed order.
  std::vector<std::int64_t> lost{};
  std::vector<std::int64_t> counted_though_refused{};
  std::vector<std::int64_t> out_of_order{};
  std::vector<std::int64_t> duplicated{};
  // Delivery ids of the requests concerned, in the order of their events.
  std::vector<std::string> unexpected{};
  std::vector<std::string> malformed{};

  // No detection lost, counted though refused or out of order, and no
  // unexpected or malformed request.
  bool ok() const;
};

DeliveryVerdict CheckDelivery(const DeliveryRun& run);

// "<camera>:detection:<id>"
std::string DeliveryId(const std::string& camera, std::int64_t id);

// The cursor file's position; nullopt when `json` is no cursor document.
std::optional<CursorPosition> ParseCursorFile(const std::string& json);

// The verdict in a few lines: the counts, then each list that is not empty
// (the duplicates by count only), at most `max_ids` ids per list.
std::string DescribeVerdict(const DeliveryVerdict& verdict, std::size_t max_ids = 20);

// Every request for `delivery_id` with the answer at its place, and the
// exchanges around it on its connection, one line each, for a report.
std::string DescribeExchanges(const DeliveryRun& run, const std::string& delivery_id);

}  // namespace testing_support
