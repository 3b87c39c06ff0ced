/*
 * Turns a delivery run into one line of JSON and back. The writer nests requests and answers under
 * their connection, keeping their order, since an answer refers to its request by index. The
 * reader asks for the same keys by name, so a key renamed or added on one side must be changed on
 * the other. Failures in reading come back as an error value, never as a half-filled run.
 */
#include "testing/delivery_record_file.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace testing_support {
namespace {

using nlohmann::json;

json RequestJson(const ReceivedRequest& r) {
  return {{"delivery_id", r.delivery_id},
          {"body_whole", r.body_whole},
          {"signature_ok", r.signature_ok},
          {"document_ok", r.document_ok},
          {"seq", r.seq},
          {"at_ms", r.at_ms}};
}

json AnswerJson(const WrittenAnswer& a) {
  // Null stands for an answer with no request, because index 0 is a real value: it means the first
  // request on the connection.
  json for_request = nullptr;
  if (a.for_request) for_request = *a.for_request;
  return {{"status", a.status}, {"head_whole", a.head_whole}, {"body_whole", a.body_whole},
          {"seq", a.seq},       {"at_ms", a.at_ms},           {"for_request", for_request},
          {"note", a.note}};
}

}  // namespace

std::string DeliveryRunToJson(const DeliveryRun& run) {
  json feed = json::array();
  // A feed entry is an array read back by position, for example [2,20,false] for id, time and
  // kept, so the order here must match the reader's.
  for (const FeedEntry& e : run.feed) feed.push_back({e.id, e.time_ms, e.kept});
  json connections = json::array();
  for (const ReceiverConnection& c : run.connections) {
    json requests = json::array();
    for (const ReceivedRequest& r : c.requests) requests.push_back(RequestJson(r));
    json answers = json::array();
    for (const WrittenAnswer& a : c.answers) answers.push_back(AnswerJson(a));
    connections.push_back({{"number", c.number}, {"requests", requests}, {"answers", answers}});
  }
  json cursor = nullptr;
  if (run.cursor) {
    // The double braces make an object with one key. The after_id is left out when unset, not
    // written as null: the reader takes a key that is present to hold a number.
    cursor = {{"from_ms", run.cursor->from_ms}};
    if (run.cursor->after_id) cursor["after_id"] = *run.cursor->after_id;
  }
  const json doc = {
      {"camera", run.camera}, {"feed", feed}, {"connections", connections}, {"cursor", cursor}};
  // Bytes that are not UTF-8 (a mangled delivery id) are written as U+FFFD.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

base::Result<DeliveryRun> DeliveryRunFromJson(std::string_view text) {
  // With exceptions turned off, bad text, the empty string included, yields a discarded value,
  // which is tested before anything is read from it.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Fail("record: not JSON");
  // The library reports a missing key or a wrong type as an exception; it
  // stays inside this function.
  try {
    DeliveryRun run;
    run.camera = doc.at("camera").get<std::string>();
    for (const json& e : doc.at("feed")) {
      run.feed.push_back(
          {e.at(0).get<std::int64_t>(), e.at(1).get<std::int64_t>(), e.at(2).get<bool>()});
    }
    for (const json& c : doc.at("connections")) {
      ReceiverConnection conn;
      conn.number = c.at("number").get<std::size_t>();
      for (const json& r : c.at("requests")) {
        conn.requests.push_back({.delivery_id = r.at("delivery_id").get<std::string>(),
                                 .body_whole = r.at("body_whole").get<bool>(),
                                 .signature_ok = r.at("signature_ok").get<bool>(),
                                 .document_ok = r.at("document_ok").get<bool>(),
                                 .seq = r.at("seq").get<std::uint64_t>(),
                                 .at_ms = r.at("at_ms").get<double>()});
      }
      for (const json& a : c.at("answers")) {
        WrittenAnswer answer{.status = a.at("status").get<int>(),
                             .head_whole = a.at("head_whole").get<bool>(),
                             .body_whole = a.at("body_whole").get<bool>(),
                             .seq = a.at("seq").get<std::uint64_t>(),
                             .at_ms = a.at("at_ms").get<double>(),
                             .note = a.at("note").get<std::string>()};
        // Both a missing key and a null mean no request. The presence test must come first, since
        // operator[] on a const object requires the key to exist.
        if (a.contains("for_request") && !a["for_request"].is_null()) {
          answer.for_request = a["for_request"].get<std::size_t>();
        }
        conn.answers.push_back(std::move(answer));
      }
      run.connections.push_back(std::move(conn));
    }
    // The key itself is required; only its value may be null, which means the run had no cursor.
    const json& cursor = doc.at("cursor");
    if (!cursor.is_null()) {
      CursorPosition p{.from_ms = cursor.at("from_ms").get<std::int64_t>()};
      if (cursor.contains("after_id")) p.after_id = cursor.at("after_id").get<std::int64_t>();
      run.cursor = p;
    }
    return run;
  } catch (const json::exception& e) {
    return base::Fail(std::string("record: ") + e.what());
  }
}

}  // namespace testing_support
