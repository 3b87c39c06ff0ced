/*
 * Matches the recorded requests with the recorded answers, judges each kept detection from the
 * result, and turns verdicts and exchanges into report text. CountedAnswers fixes the numbering:
 * an index into its result is an answer's place in HTTP order, and AnswerPlaces and Acceptance
 * work on those indices. CheckDelivery first walks the connections to gather the earliest request
 * and acceptance per kept detection, then walks the detections in feed order to judge them.
 * DescribeExchanges uses the same matching helpers, so its report agrees with the verdict. The
 * helpers hold pointers into the caller's DeliveryRun, which must outlive them unchanged.
 */
#include "testing/delivery_checker.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>

namespace testing_support {
namespace {

// Stands for an event that did not happen. As the largest number it leaves std::min unaffected and
// compares later than any real event.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// The answers that count, in the order they were written.
std::vector<const WrittenAnswer*> CountedAnswers(const ReceiverConnection& c) {
  // An answer with a cut head takes no place, so the answers after it move up by one. The pointers
  // refer into c.answers.
  std::vector<const WrittenAnswer*> out;
  for (const WrittenAnswer& a : c.answers) {
    if (a.head_whole) out.push_back(&a);
  }
  return out;
}

bool Accepts(const WrittenAnswer* a) {
  return a != nullptr && a->status >= 200 && a->status <= 299;
}

// The places, among the `answers` of connection `c`, from which its request
// `n` may have taken its answer: from its own place in HTTP's order on, but
// not past the receiver's answer to it, nor past what was written before the
// next request was read (a client reads no answer between two requests).
std::pair<std::size_t, std::size_t> AnswerPlaces(const ReceiverConnection& c,
                                                 const std::vector<const WrittenAnswer*>& answers,
                                                 std::size_t n) {
  // Example: requests read at 1 and 4; answers written at 2 (for the first request), 3 (unasked)
  // and 5 (for the second). The first request gets places 0 to 0. The second gets 1 to 2, so the
  // unasked answer at 3 is tried before its own answer at 5.
  std::size_t end = answers.size();  // one past the last place
  if (n + 1 < c.requests.size()) {
    const std::uint64_t next = c.requests[n + 1].seq;
    // Counts the answers written before the next request was read; stopping at the first later one
    // relies on the answers standing in ascending seq.
    end = 0;
    while (end < answers.size() && answers[end]->seq < next) ++end;
  }
  // Lowering end also ends the loop. An unasked answer has an empty for_request, which never
  // equals n.
  for (std::size_t i = 0; i < end; ++i) {
    if (answers[i]->for_request == n) end = i + 1;
  }
  // The last place is raised to n when the bounds fall short of it, so the range always holds the
  // request's own place, even if no answer stands there. The test for zero keeps end - 1 from
  // wrapping around.
  return {n, std::max(n, end == 0 ? 0 : end - 1)};
}

// The first of the `answers` of connection `c` that accepts its request `n`;
// null when none does.
const WrittenAnswer* Acceptance(const ReceiverConnection& c,
                                const std::vector<const WrittenAnswer*>& answers, std::size_t n) {
  const auto [first, last] = AnswerPlaces(c, answers, n);
  // The range may reach past the answers written, hence the second bound.
  for (std::size_t i = first; i <= last && i < answers.size(); ++i) {
    if (Accepts(answers[i])) return answers[i];
  }
  return nullptr;
}

// With after_id the position itself is done: a cursor at (1000, 7) is past (1000, 7) and (999,
// 50), but not past (1000, 8). Without it, detections at from_ms are still to come, so the
// comparison is strict.
bool CursorIsPast(const CursorPosition& cursor, const FeedEntry& e) {
  if (!cursor.after_id) return e.time_ms < cursor.from_ms;
  return std::tie(e.time_ms, e.id) <= std::tie(cursor.from_ms, *cursor.after_id);
}

void AppendIds(std::string& out, const char* name, const std::vector<std::int64_t>& ids,
               std::size_t max_ids) {
  if (ids.empty()) return;
  out += "  ";
  out += name;
  out += " (" + std::to_string(ids.size()) + "):";
  for (std::size_t i = 0; i < ids.size() && i < max_ids; ++i) out += " " + std::to_string(ids[i]);
  if (ids.size() > max_ids) out += " ...";
  out += "\n";
}

void AppendIds(std::string& out, const char* name, const std::vector<std::string>& ids,
               std::size_t max_ids) {
  if (ids.empty()) return;
  out += "  ";
  out += name;
  out += " (" + std::to_string(ids.size()) + "):";
  for (std::size_t i = 0; i < ids.size() && i < max_ids; ++i) out += " \"" + ids[i] + "\"";
  if (ids.size() > max_ids) out += " ...";
  out += "\n";
}

std::string Millis(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  return buf;
}

std::string RequestLine(const ReceivedRequest& r, std::size_t index) {
  return "request " + std::to_string(index + 1) + " #" + std::to_string(r.seq) + " at " +
         Millis(r.at_ms) + ": " + r.delivery_id + (r.body_whole ? "" : ", body cut short") +
         (r.body_whole && !r.signature_ok ? ", BAD SIGNATURE" : "") +
         (r.body_whole && !r.document_ok ? ", BAD DOCUMENT" : "");
}

std::string AnswerLine(const WrittenAnswer& a) {
  std::string line = "#" + std::to_string(a.seq) + " at " + Millis(a.at_ms) + ": ";
  line += a.head_whole ? std::to_string(a.status) : "head cut short";
  if (a.head_whole && !a.body_whole) line += ", body not whole";
  // Shown counting from 1, to agree with the numbers RequestLine prints.
  line += a.for_request ? ", for request " + std::to_string(*a.for_request + 1) : ", unasked";
  if (!a.note.empty()) line += " (" + a.note + ")";
  return line;
}

}  // namespace

bool DeliveryVerdict::ok() const {
  // Duplicates are left out on purpose: at-least-once delivery allows them.
  return lost.empty() && counted_though_refused.empty() && out_of_order.empty() &&
         unexpected.empty() && malformed.empty();
}

std::string DeliveryId(const std::string& camera, std::int64_t id) {
  return camera + ":detection:" + std::to_string(id);
}

DeliveryVerdict CheckDelivery(const DeliveryRun& run) {
  DeliveryVerdict v;
  // The kept detections in feed order, and where each delivery id stands.
  std::vector<const FeedEntry*> kept;
  std::map<std::string, std::size_t> place;
  for (const FeedEntry& e : run.feed) {
    if (!e.kept) continue;
    // The index into kept serves as feed order from here on, so the feed must already be sorted.
    // Ids must be unique among kept entries: a repeated one would take over the place, and the
    // earlier entry would count as lost.
    place[DeliveryId(run.camera, e.id)] = kept.size();
    kept.push_back(&e);
  }
  v.kept = kept.size();
  std::vector<std::uint64_t> first_request(kept.size(), kNever);
  std::vector<std::uint64_t> first_acceptance(kept.size(), kNever);
  std::vector<std::size_t> acceptances(kept.size(), 0);

  struct Unexpected {
    std::uint64_t seq;
    std::string id;
  };
  std::vector<Unexpected> unexpected;
  std::vector<Unexpected> malformed;
  for (const ReceiverConnection& c : run.connections) {
    const std::vector<const WrittenAnswer*> answers = CountedAnswers(c);
    for (std::size_t n = 0; n < c.requests.size(); ++n) {
      const ReceivedRequest& r = c.requests[n];
      const WrittenAnswer* answer = Acceptance(c, answers, n);
      ++v.requests;
      if (answer != nullptr) ++v.accepted_requests;
      // Tested before the lookup below, so a request can be both malformed and unexpected. A
      // malformed request still counts towards its detection's acceptance.
      if (r.body_whole && !(r.signature_ok && r.document_ok)) {
        malformed.push_back({r.seq, r.delivery_id});
      }
      const auto at = place.find(r.delivery_id);
      if (at == place.end()) {
        unexpected.push_back({r.seq, r.delivery_id});
        continue;
      }
      const std::size_t k = at->second;
      first_request[k] = std::min(first_request[k], r.seq);
      if (answer != nullptr) {
        ++acceptances[k];
        // Connections are walked one after another, not in event order, so the earliest acceptance
        // has to be found by minimum.
        first_acceptance[k] = std::min(first_acceptance[k], answer->seq);
      }
    }
  }

  // later[k]: the first request read for any kept detection after k.
  std::vector<std::uint64_t> later(kept.size() + 1, kNever);
  // Filled from the back. later[k] takes in detection k itself, so the requests for detections
  // after k alone are at later[k + 1]; the extra last slot stays kNever. First requests at 3, 9
  // and 5 give 3, 5, 5, kNever.
  for (std::size_t k = kept.size(); k-- > 0;) later[k] = std::min(later[k + 1], first_request[k]);

  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::int64_t id = kept[k]->id;
    const std::uint64_t next_request = later[k + 1];
    if (acceptances[k] == 0) {
      v.lost.push_back(id);
      const bool cursor_past = run.cursor && CursorIsPast(*run.cursor, *kept[k]);
      // Either sign shows that the service moved on. The id then stands in both lists, since this
      // one is a subset of lost.
      if (next_request != kNever || cursor_past) v.counted_though_refused.push_back(id);
      continue;
    }
    ++v.delivered;
    // If the first acceptance is at 8, a later detection's request at 6 is out of order and one at
    // 9 is not.
    if (next_request < first_acceptance[k]) v.out_of_order.push_back(id);
    if (acceptances[k] > 1) {
      v.duplicated.push_back(id);
      // Three acceptances add one id to the list and two to this count.
      v.extra_acceptances += acceptances[k] - 1;
    }
  }
  // Gathered connection by connection, so sorting by seq restores the order of events across
  // connections.
  for (std::vector<Unexpected>* list : {&unexpected, &malformed}) {
    std::sort(list->begin(), list->end(),
              [](const Unexpected& a, const Unexpected& b) { return a.seq < b.seq; });
  }
  for (Unexpected& u : unexpected) v.unexpected.push_back(std::move(u.id));
  for (Unexpected& u : malformed) v.malformed.push_back(std::move(u.id));
  return v;
}

std::optional<CursorPosition> ParseCursorFile(const std::string& json) {
  // Parsing without exceptions: bad text gives a discarded value, which is no object and so ends
  // in nullopt.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto from = doc.find("from_ms");
  if (from == doc.end() || !from->is_number_integer()) return std::nullopt;
  CursorPosition p;
  p.from_ms = from->get<std::int64_t>();
  const auto after = doc.find("after_id");
  if (after != doc.end()) {
    if (!after->is_string()) return std::nullopt;
    const std::string text = after->get<std::string>();
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole string must be one number within int64 range: "12x" stops early and is refused, as
    // is a value that overflows.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    p.after_id = id;
  }
  return p;
}

std::string DescribeVerdict(const DeliveryVerdict& v, std::size_t max_ids) {
  std::string out =
      "kept " + std::to_string(v.kept) + ", delivered " + std::to_string(v.delivered) +
      ", requests " + std::to_string(v.requests) + " (accepted " +
      std::to_string(v.accepted_requests) + "), lost " + std::to_string(v.lost.size()) +
      ", counted though refused " + std::to_string(v.counted_though_refused.size()) +
      ", out of order " + std::to_string(v.out_of_order.size()) + ", duplicated " +
      std::to_string(v.duplicated.size()) + " (" + std::to_string(v.extra_acceptances) +
      " extra acceptances), unexpected " + std::to_string(v.unexpected.size()) + ", malformed " +
      std::to_string(v.malformed.size()) + "\n";
  AppendIds(out, "lost", v.lost, max_ids);
  AppendIds(out, "counted though refused", v.counted_though_refused, max_ids);
  AppendIds(out, "out of order", v.out_of_order, max_ids);
  AppendIds(out, "unexpected", v.unexpected, max_ids);
  AppendIds(out, "malformed", v.malformed, max_ids);
  return out;
}

std::string DescribeExchanges(const DeliveryRun& run, const std::string& delivery_id) {
  std::string out;
  for (const ReceiverConnection& c : run.connections) {
    const std::vector<const WrittenAnswer*> answers = CountedAnswers(c);
    bool shown = false;
    for (std::size_t n = 0; n < c.requests.size(); ++n) {
      if (c.requests[n].delivery_id != delivery_id) continue;
      if (!shown) out += "connection " + std::to_string(c.number) + ":\n";
      shown = true;
      // The request and the one before it, and the answers at their places
      // and at the next one, with whatever was written between them, so
      // that a stray shows where it came from.
      const std::size_t from = n > 0 ? n - 1 : 0;
      for (std::size_t i = from; i <= n; ++i) {
        // Shadowed names aside, these are the places CheckDelivery used for request i, so the line
        // shows why it was accepted or not.
        const auto [first, last] = AnswerPlaces(c, answers, i);
        out += "  " + RequestLine(c.requests[i], i);
        if (first >= answers.size()) {
          out += ", no answer at its place\n";
        } else {
          out += ", answered by answer " + std::to_string(first + 1);
          if (last > first) out += " (or up to " + std::to_string(last + 1) + ")";
          out += Acceptance(c, answers, i) != nullptr ? ": accepted\n" : ": not accepted\n";
        }
      }
      // The window of events to print starts at the preceding request and ends at the following
      // one, or stays open when there is none.
      std::uint64_t since = c.requests[from].seq;
      std::uint64_t until = n + 1 < c.requests.size() ? c.requests[n + 1].seq : kNever;
      const auto [first, last] = AnswerPlaces(c, answers, n);
      // An unasked answer can be written before the request whose place it takes was read, so the
      // window is widened to include it.
      if (from < answers.size()) since = std::min(since, answers[from]->seq);
      if (last + 1 < answers.size()) until = std::max(until, answers[last + 1]->seq);
      std::size_t counted = 0;
      for (const WrittenAnswer& a : c.answers) {
        // Counted before the window test, so that the numbers printed match the "answered by
        // answer" lines even when earlier answers are skipped. An answer with a cut head is listed
        // without a number.
        if (a.head_whole) ++counted;
        if (a.seq < since || a.seq > until) continue;
        out += "    " + std::string(a.head_whole ? "answer " + std::to_string(counted) + " " : "") +
               AnswerLine(a) + "\n";
      }
    }
  }
  return out.empty() ? "no request for " + delivery_id + "\n" : out;
}

}  // namespace testing_support
