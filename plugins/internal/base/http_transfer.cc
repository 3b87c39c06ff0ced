#include "plugins/internal/base/http_transfer.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <utility>

#include "plugins/internal/base/http_syntax.h"
#include "plugins/internal/base/quote.h"

namespace base::http_internal {
namespace {

// Most bytes of response heads that one request takes in, interim and
// redirect responses included, so that what a peer can make the client hold
// does not depend on how libcurl was built.
constexpr std::size_t kHeadLimit = std::size_t{256} * 1024;

// Most bytes of an unread body that closing drops, from what has already
// arrived, so that the connection can carry the next request. Closing never
// waits for more.
constexpr std::size_t kDrainLimit = std::size_t{64} * 1024;
// Rounds of reading what is ready while closing.
constexpr int kDrainRounds = 8;

// Longest wait in curl_multi_poll. curl shortens it to its own next timer,
// and a stop wakes it at once.
constexpr int kPollMs = 10000;

// curl's texts start with a capital ("Failed to connect ..."); ours read
// "step: cause" in lower case. Acronyms ("SSL ...") and names with capitals
// inside ("OpenSSL/3.0.19: ...") stay as they are.
void LowerFirst(std::string& text) {
  if (text.size() < 2 || text[0] < 'A' || text[0] > 'Z') return;
  for (std::size_t i = 1; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] < 'a' || text[i] > 'z') return;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
}

// The scheme of an absolute URL as libcurl reads it, lower case; empty for a
// relative reference or what libcurl cannot parse.
std::string SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  char* scheme = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return {};
  }
  // Freed on every way out, the copy's failed allocation included.
  const std::unique_ptr<char, void (*)(void*)> owned(scheme, &curl_free);
  return std::string(owned.get());
}

// The one conversion of a curl failure into an Error: the error buffer's
// detail when curl wrote one, else the code's generic text. Neither holds the
// URL's user information nor any header value.
Error CurlError(CURLcode code, const char* errbuf, ErrorKind kind = ErrorKind::kOther) {
  std::string text = (errbuf != nullptr && errbuf[0] != '\0')
                         ? std::string(errbuf)
                         : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  LowerFirst(text);
  return Error(std::move(text), kind);
}

// The query of `url`: after its first "?" and before any "#"; empty when
// there is none.
std::string_view QueryOf(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const std::size_t mark = url.find('?');
  return mark == std::string_view::npos ? std::string_view() : url.substr(mark + 1);
}

// How a Transfer-Encoding value frames the body.
enum class Chunking {
  kNone,       // no coding is chunked: the body runs to the close
  kLast,       // chunked, once and last: chunks frame the body
  kAmbiguous,  // chunked elsewhere, twice, or beside an empty member
};

// HTTP/1.1 frames a body by chunks only when chunked is the last coding, and
// reads it to the close otherwise; libcurl frames it by chunks whenever any
// member is chunked. Where the two part, the value is kAmbiguous.
Chunking ChunkingOf(std::string_view value) {
  int chunked = 0;
  bool last_is_chunked = false;
  bool empty_member = false;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view member = TrimFieldValue(value.substr(0, comma));
    last_is_chunked = SameHeaderName(member, "chunked");
    if (last_is_chunked) ++chunked;
    empty_member = empty_member || member.empty();
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (chunked == 0) return Chunking::kNone;
  return chunked == 1 && last_is_chunked && !empty_member ? Chunking::kLast : Chunking::kAmbiguous;
}

// True when the connection now carrying the transfer agreed on HTTP/2 in its
// TLS handshake (ALPN): libcurl speaks HTTP/2 nowhere else, and there it
// writes each status line itself as "HTTP/2 <code>".
bool SpeaksHttp2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(info->internals), &protocol, &length);
  return protocol != nullptr &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// True when a status line's version is the one the connection speaks: a peer
// on HTTP/1 that writes "HTTP/2 204" would have the client take the
// connection for one that frames answers by stream.
bool VersionFitsConnection(std::string_view status_line, CURL* easy) {
  const std::string_view version = StatusLineVersion(status_line);
  if (SpeaksHttp2(easy)) return version == "HTTP/2";
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

Error MultiError(CURLMcode code) {
  std::string text = curl_multi_strerror(code);
  LowerFirst(text);
  return Error(std::move(text));
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool Append(curl_slist*& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list, line.c_str());
  if (head == nullptr) return false;
  list = head;
  return true;
}

}  // namespace

Transfer::Transfer(ConnectionPool& pool, std::unique_ptr<Slot> slot, HttpRequest request,
                   TimeLimit limit)
    : pool_(pool), slot_(std::move(slot)), request_(std::move(request)), limit_(limit) {
  errbuf_[0] = '\0';
}

Transfer::~Transfer() {
  Close();
  curl_slist_free_all(header_list_);
}

Status Transfer::Start() {
  const std::string& method = request_.method;
  const std::string_view body = request_.body_view ? *request_.body_view : request_.body;
  // POST, PUT and PATCH always carry a body (possibly empty, with its length).
  const bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  for (const auto& [name, value] : request_.headers.entries()) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!Append(header_list_, line)) {
      return Fail("out of memory");
    }
  }
  // No "Expect: 100-continue" round trip, and no form type that the caller
  // did not ask for.
  if (!Append(header_list_, "Expect:")) return Fail("out of memory");
  if (send_body && !request_.headers.Has("Content-Type") &&
      !Append(header_list_, "Content-Type:")) {
    return Fail("out of memory");
  }

  CURL* easy = slot_->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc, easy](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf_));
  set(CURLOPT_NOSIGNAL, 1L);
  // A stop or a time limit ends the transfer without waiting for a name
  // lookup still under way; the resolver's thread finishes on its own.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  if (limit_.limit_ms > 0) set(CURLOPT_TIMEOUT_MS, limit_.limit_ms);
  // An empty proxy overrides the environment's proxy variables.
  if (request_.bypass_proxy) set(CURLOPT_PROXY, "");
  // A CONNECT tunnel's answer is not the response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (rc == CURLE_OK) rc = pool_.trust().Apply(easy);
  if (!request_.tls_client_pem.empty()) {
    // One PEM text serves as both: OpenSSL's PEM readers skip blocks of
    // other kinds. curl copies the blobs, and tells a connection made with
    // them from one made without, so neither is used for the other.
    curl_blob pem{const_cast<char*>(request_.tls_client_pem.data()), request_.tls_client_pem.size(),
                  CURL_BLOB_COPY};
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLCERT_BLOB, &pem);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &pem);
  }
  // libcurl 7.88 ignores an allocation that fails while it copies the URL's
  // query for the request line, and sends the request without it: a page
  // request would then ask the host for whatever it gives by default. Each
  // request head of a URL with a query is therefore checked as it goes out;
  // only those, as curl's debug output costs a little throughout a transfer.
  if (!QueryOf(request_.url).empty()) {
    set(CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
    set(CURLOPT_VERBOSE, 1L);
  }
  if (rc == CURLE_OK) rc = ConnectionPool::TrackSockets(easy, *slot_);
  // Catches the peers of this slot's idle connections that wrote out of
  // turn, before asking whether this request goes to one.
  pool_.DropUnsolicited(*slot_);
  if (pool_.AnswersOutOfTurn(request_.url)) {
    // A peer caught answering out of turn gets a connection per request.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (send_body) {
      upload_size_ = static_cast<curl_off_t>(body.size());
      set(CURLOPT_POSTFIELDSIZE_LARGE, upload_size_);
      set(CURLOPT_POSTFIELDS, body.data());
    }
    // A request with a body stays itself, body included, on 301 and 302 as on
    // 307 and 308. Left to curl's default, a POST would go on as a GET without
    // its body, and a 2xx answer to that GET would count as success though
    // the body never arrived. A 303 says the request was processed and points
    // at its result, so it is still followed with a GET.
    set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    // A plain POST lets curl do the 303 switch to GET.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return Fail(Error::Wrap("configure request", CurlError(rc, nullptr)));

  const CURLMcode mc = curl_multi_add_handle(slot_->multi, easy);
  if (mc != CURLM_OK) return Fail(MultiError(mc));
  added_ = true;
  return {};
}

template <typename Ready>
Status Transfer::Drive(Ready ready) {
  CURLM* multi = slot_->multi;
  // Wakes the poll below at once when the stop is requested; it is gone
  // before the slot goes back to the pool.
  std::stop_callback wake(request_.context.stop_token(), [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (request_.context.Cancelled()) return Fail(CancelledError());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(MultiError(mc));
    Collect();
    if (finished_ || ready()) return {};
    mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) return Fail(MultiError(mc));
  }
}

void Transfer::Collect() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

Status Transfer::AwaitHead() {
  if (Status s = Drive([this] { return head_done_; }); !s) {
    failed_ = s.error();
    return s;
  }
  if (head_done_) return {};
  // The transfer ended before a final head arrived.
  if (result_ != CURLE_OK) {
    failed_ = TransferError(result_);
    return Fail(*failed_);
  }
  // Ended well, but no head looked final. A head cut off before its blank
  // line, or an interim answer with nothing after it, is no answer, though
  // curl takes the end of the stream for one.
  if (!at_status_line_ || status_ < 200) {
    failed_ = Error("incomplete response head");
    return Fail(*failed_);
  }
  // Else a redirect that curl did not follow after all: it is the response.
  long code = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<int>(code);
  head_done_ = true;
  return {};
}

bool Transfer::HeadIsFinal() const {
  if (status_ < 200) return false;  // interim, or no status line yet
  // curl follows a redirect that names a Location (and reads its body itself).
  return !(status_ >= 300 && status_ <= 399 && !headers_.Get("Location").empty());
}

// Every response (each redirect and interim one too) starts with its status
// line, so collecting anew there leaves the final response's headers. Past
// kHeadLimit it returns 0, which ends the transfer with CURLE_WRITE_ERROR.
std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  try {
    return HeaderLine(data, size, n, self);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The answer to a request that went out without its query answers another
// request: the transfer ends at its first line.
std::size_t Transfer::HeaderLine(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->query_lost_) return 0;
  const std::size_t total = size * n;
  t->head_bytes_ += total;
  if (t->head_bytes_ > kHeadLimit) {
    t->head_too_large_ = true;
    return 0;
  }
  if (t->head_done_) return total;  // trailers after a chunked body
  std::string_view line(data, total);
  if (t->at_status_line_) {
    // Only the first line of a head is its status line; a later line that
    // starts with "HTTP/" is a header field like any other.
    t->at_status_line_ = false;
    t->status_ = ParseStatusCode(line);
    if (t->status_ == 0) {
      t->head_invalid_ = "malformed status line";
      return 0;
    }
    if (!VersionFitsConnection(line, t->slot_->easy)) {
      t->head_invalid_ = "status line of another HTTP version than the connection's";
      return 0;
    }
    t->headers_ = HttpHeaders();
    t->content_length_.reset();
    t->transfer_coded_ = false;
    t->chunked_ = false;
    t->framing_field_ = false;
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status_ == 101) {
      // Nothing asked to switch protocols; what follows is no HTTP answer.
      t->head_invalid_ = "unexpected HTTP 101 Switching Protocols";
      return 0;
    }
    if (const char* refused = t->BodylessFraming()) {
      t->head_invalid_ = refused;
      return 0;
    }
    // The status the client acts on must be the one libcurl framed the
    // answer by.
    long framed = 0;
    if (curl_easy_getinfo(t->slot_->easy, CURLINFO_RESPONSE_CODE, &framed) != CURLE_OK ||
        framed != t->status_) {
      t->head_invalid_ = "malformed status line";
      return 0;
    }
    if (t->HeadIsFinal()) {
      t->head_done_ = true;
    } else {
      t->at_status_line_ = true;  // an interim answer or a redirect: another head follows
    }
    return total;
  }
  const std::string_view content = WithoutLineEnd(line);
  // Obsolete folded lines carry no field, but hold what a value may hold.
  // libcurl reads a framing field without its folds, HTTP/1.1 with them
  // ("Content-Length: 0" folded onto " 5" is "0 5", no length at all): a
  // framing field that goes on past its line is refused.
  if (line[0] == ' ' || line[0] == '\t') {
    if (t->framing_field_) {
      t->head_invalid_ = "folded Content-Length or Transfer-Encoding header";
      return 0;
    }
    if (IsHttpFieldValue(content)) return total;
    t->head_invalid_ = "malformed header line";
    return 0;
  }
  const std::size_t colon = content.find(':');
  const std::string_view name = content.substr(0, colon);
  const std::string_view value = TrimFieldValue(content.substr(colon + 1));
  // A line whose name is no token ("HTTP/1.1: 204", "Bad Name: x") or whose
  // value holds a control character is no field: a parser that skips it and
  // one that refuses the answer would each be right, so the answer is
  // refused rather than read one way.
  if (colon == std::string_view::npos || !IsHttpToken(name) || !IsHttpFieldValue(value)) {
    t->head_invalid_ = "malformed header line";
    return 0;
  }
  const bool is_length = SameHeaderName(name, "Content-Length");
  const bool is_coding = SameHeaderName(name, "Transfer-Encoding");
  t->framing_field_ = is_length || is_coding;
  if (is_length) {
    if (const char* refused = t->NoteContentLength(value)) {
      t->head_invalid_ = refused;
      return 0;
    }
  }
  if (is_coding) {
    // A second line joins the first as one list ("gzip" then "chunked" is
    // "gzip, chunked"), but libcurl reads each line alone: only one line
    // is read, as both would read it.
    if (t->transfer_coded_) {
      t->head_invalid_ = "repeated Transfer-Encoding header";
      return 0;
    }
    const Chunking chunking = ChunkingOf(value);
    if (chunking == Chunking::kAmbiguous) {
      t->head_invalid_ = "Transfer-Encoding whose last coding is not chunked alone";
      return 0;
    }
    t->transfer_coded_ = true;
    t->chunked_ = chunking == Chunking::kLast;
  }
  if (t->content_length_ && t->transfer_coded_) {
    // HTTP forbids sending both; which of them frames the body is a guess.
    t->head_invalid_ = "Content-Length with Transfer-Encoding";
    return 0;
  }
  t->headers_.Add(name, value);
  return total;
}

// A head may repeat its length ("5, 5", or the header twice), never change
// it: which of two lengths frames the body is a guess, and a wrong guess
// takes the rest of one answer for the start of the next.
const char* Transfer::NoteContentLength(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::optional<std::int64_t> length =
        ParseContentLength(TrimFieldValue(value.substr(0, comma)));
    if (!length) return "invalid Content-Length header";
    if (content_length_ && *content_length_ != *length) return "conflicting Content-Length headers";
    content_length_ = length;
    if (comma == std::string_view::npos) return nullptr;
    value.remove_prefix(comma + 1);
  }
}

// An interim answer, a 204 and a 304 have no body, whatever their head
// says; a reader that takes a length or a coding from their head would read
// bytes after it as their body, where the client reads them as the next
// answer. Only a length of 0 reads the same both ways.
const char* Transfer::BodylessFraming() const {
  const bool bodyless = status_ < 200 || status_ == 204 || status_ == 304;
  if (!bodyless || (!transfer_coded_ && content_length_.value_or(0) == 0)) return nullptr;
  return status_ < 200 ? "Content-Length or Transfer-Encoding in an interim answer"
                       : "Content-Length or Transfer-Encoding in a 204 or 304 answer";
}

// Takes a piece only while the window is free; otherwise pauses the
// transfer, and curl delivers the same piece again once Next resumes it.
std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  try {
    return BodyBytes(data, size, n, self);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

std::size_t Transfer::BodyBytes(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t total = size * n;
  t->body_started_ = true;
  std::string& window = t->slot_->window;
  if (!t->draining_ && !window.empty()) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->chunked_ &&
      !t->chunks_.Feed(std::string_view(data, total), t->draining_ ? nullptr : &window)) {
    t->body_invalid_ = "malformed chunked body";
    return 0;  // ends the transfer, and its connection
  }
  if (t->draining_) {
    t->drained_ += total;
    if (t->finishing_upload_) return total;
    return t->drained_ > kDrainLimit ? 0 : total;  // 0 ends the transfer
  }
  if (!t->chunked_) window.assign(data, total);
  return total;
}

bool Transfer::UploadDone() const {
  curl_off_t sent = 0;
  return finished_ || upload_size_ == 0 ||
         (curl_easy_getinfo(slot_->easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
          sent >= upload_size_);
}

Result<std::string_view> Transfer::Next() {
  if (slot_ == nullptr) return std::string_view();  // closed
  std::string& window = slot_->window;
  if (window_given_) {
    window.clear();
    window_given_ = false;
  }
  if (failed_) return Fail(*failed_);
  if (window.empty() && !finished_) {
    if (paused_) {
      // Delivers the piece held back, at once, into the free window.
      paused_ = false;
      if (CURLcode rc = curl_easy_pause(slot_->easy, CURLPAUSE_CONT); rc != CURLE_OK) {
        failed_ = CurlError(rc, nullptr);
        return Fail(*failed_);
      }
    }
    if (window.empty()) {
      if (Status s = Drive([&window] { return !window.empty(); }); !s) {
        failed_ = s.error();
        return Fail(*failed_);
      }
    }
  }
  if (!window.empty()) {
    window_given_ = true;
    return std::string_view(window);
  }
  if (result_ != CURLE_OK) {
    failed_ = TransferError(result_);
    return Fail(*failed_);
  }
  if (chunked_ && !chunks_.done()) {
    // libcurl found an end where the framing has none.
    failed_ = Error("malformed chunked body");
    return Fail(*failed_);
  }
  return std::string_view();
}

std::optional<std::size_t> Transfer::Length() const {
  curl_off_t length = -1;
  if (slot_ == nullptr ||
      curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(length);
}

void Transfer::Close() {
  if (slot_ == nullptr) return;
  if (added_ && !finished_ && !failed_ && head_done_ && !request_.context.Cancelled()) {
    // Drop what has already arrived; the transfer may end within it, and
    // then its connection stays open for the next request.
    draining_ = true;
    slot_->window.clear();
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    if (status_ >= 200 && status_ <= 299 && !UploadDone()) {
      // The peer accepted before it had the whole request (HTTP allows it,
      // and it may still read on): send the rest, within the request's
      // time limit, and drop what it answers meanwhile. A refusal needs no
      // rest; libcurl stops sending on its own then.
      finishing_upload_ = true;
      (void)Drive([this] { return UploadDone(); });
      finishing_upload_ = false;
      drained_ = 0;
    }
    for (int round = 0; round < kDrainRounds && !finished_; ++round) {
      int running = 0;
      if (curl_multi_perform(slot_->multi, &running) != CURLM_OK) break;
      Collect();
      int ready = 0;
      if (finished_ || curl_multi_poll(slot_->multi, nullptr, 0, 0, &ready) != CURLM_OK ||
          ready == 0) {
        break;
      }
    }
  }
  // Removing a transfer that has not ended closes its connection; one that
  // ended well leaves it in the slot's cache.
  if (finished_ && result_ == CURLE_OK) ConnectionPool::NoteConnection(*slot_);
  if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
  added_ = false;
  pool_.Give(std::move(slot_));
}

int Transfer::OnDebug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  // The request line ("GET /path?query HTTP/1.1", over HTTP/2 too); a
  // proxy tunnel's CONNECT names no path.
  const std::string_view head(data, size);
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) == "CONNECT") return 0;
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (target.find('?') != std::string_view::npos) return 0;
  // The URL of this leg: after a redirect, the one it led to.
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr &&
      !QueryOf(url).empty()) {
    static_cast<Transfer*>(self)->query_lost_ = true;
  }
  return 0;
}

Error Transfer::TransferError(CURLcode result) const {
  const Context& ctx = request_.context;
  if (ctx.Cancelled()) return CancelledError();
  if (query_lost_) return Error("request sent without its query");
  if (head_invalid_ != nullptr) return Error(head_invalid_);
  if (body_invalid_ != nullptr) return Error(body_invalid_);
  // libcurl reports a single header line beyond its own limit as running
  // out of memory; before any body byte it is the head that was too long.
  if (head_too_large_ || (result == CURLE_OUT_OF_MEMORY && !body_started_)) {
    return Error("response headers too large");
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // curl's overall limit ran out when it fired no sooner than the limit
    // we gave it; anything earlier is one of curl's own (connect) limits.
    using std::chrono::milliseconds;
    const auto elapsed = Context::Clock::now() - limit_.start;
    if (ctx.DeadlinePassed() ||
        (limit_.limit_ms > 0 && elapsed + milliseconds(10) >= milliseconds(limit_.limit_ms))) {
      if (limit_.deadline_governs || ctx.DeadlinePassed()) return DeadlineExceededError();
      return Error("client timeout exceeded (" + DurationText(limit_.client_timeout) + ")",
                   ErrorKind::kDeadlineExceeded);
    }
    return CurlError(result, errbuf_, ErrorKind::kDeadlineExceeded);
  }
  // Where curl's own text would point at curl, or hide what the peer did,
  // say what the peer did.
  const std::string_view detail(errbuf_);
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    // curl says this of a status line it cannot split, whatever its version
    // ("Unsupported HTTP version (x.y) in response" is a real version).
    if (detail.starts_with("Unsupported HTTP version in response")) {
      return Error("malformed status line");
    }
    // A redirect that curl refused to follow: the head that named it is
    // the latest one in.
    if (status_ >= 300 && status_ <= 399) {
      const std::string scheme = SchemeOf(headers_.Get("Location"));
      if (!scheme.empty() && scheme != "http" && scheme != "https") {
        return Error("redirect to unsupported scheme " + Quote(scheme));
      }
    }
  }
  // OpenSSL refuses a handshake message past its limit; of the server's
  // messages only its certificate chain grows that large.
  if (result == CURLE_SSL_CONNECT_ERROR &&
      detail.find("excessive message size") != std::string_view::npos) {
    return Error("server certificate chain too long");
  }
  return CurlError(result, errbuf_);
}

}  // namespace base::http_internal
