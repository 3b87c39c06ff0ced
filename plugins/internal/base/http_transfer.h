// Internal to the HTTP client: one request running on a slot, from its first
// byte sent to the end of its answer's body.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/error.h"
#include "plugins/internal/base/http_chunked.h"
#include "plugins/internal/base/http_message.h"
#include "plugins/internal/base/http_pool.h"

namespace base::http_internal {

// How long a transfer may run, decided when it starts.
struct TimeLimit {
  Context::Clock::time_point start;
  long limit_ms = 0;              // curl's overall limit; 0: none
  bool deadline_governs = false;  // the context's deadline is the sooner one
  std::chrono::milliseconds client_timeout{0};
};

// curl is driven on the caller's thread, and only while the caller waits for
// something: the head in AwaitHead, the next body bytes in Next. The body
// flows through a window of one piece: while the reader holds a piece, curl
// pauses the transfer, so no more than that piece is ever held here. Not
// movable: curl keeps pointers into it.
class Transfer {
 public:
  Transfer(ConnectionPool& pool, std::unique_ptr<Slot> slot, HttpRequest request, TimeLimit limit);
  ~Transfer();  // closes
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets every option from the request and starts sending.
  [[nodiscard]] Status Start();
  // Runs until the head of the final response is in. Fails when the
  // transfer ended, was stopped or timed out before.
  [[nodiscard]] Status AwaitHead();
  int status() const { return status_; }
  HttpHeaders TakeHeaders() { return std::move(headers_); }

  // The next piece of the body, empty at its end (see HttpBody::Next).
  [[nodiscard]] Result<std::string_view> Next();
  std::optional<std::size_t> Length() const;
  // Ends the transfer without waiting and gives the slot back; idempotent.
  void Close();

 private:
  // curl's header and write callbacks. No exception may cross libcurl's C
  // frames: an allocation that fails in HeaderLine or BodyBytes ends the
  // transfer (0), as a write error.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t HeaderLine(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t BodyBytes(char* data, std::size_t size, std::size_t n, void* self);
  // curl's debug callback, on only for a URL with a query: it sees each
  // request head as it goes out, and notes one that lost its query.
  static int OnDebug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);

  // Runs curl until `ready()`, the end of the transfer, a stop or an error of
  // the multi handle.
  template <typename Ready>
  [[nodiscard]] Status Drive(Ready ready);
  // Notes the end of the transfer when curl reports it.
  void Collect();
  bool HeadIsFinal() const;
  // Why `value`, a Content-Length of the head now arriving, cannot frame
  // its body; null when it can.
  const char* NoteContentLength(std::string_view value);
  // Why the head now ending, of an answer that has no body, cannot be read
  // one way only; null when it can.
  const char* BodylessFraming() const;
  // True once the request's body has gone out whole.
  bool UploadDone() const;
  // The error for a transfer that ended with `result`.
  Error TransferError(CURLcode result) const;

  ConnectionPool& pool_;
  std::unique_ptr<Slot> slot_;  // null once closed
  HttpRequest request_;         // owns the URL, headers and body curl points at
  TimeLimit limit_;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool added_ = false;

  // The head of the response now arriving (redirects and 1xx included).
  bool at_status_line_ = true;  // the next header line starts a head
  int status_ = 0;
  HttpHeaders headers_;
  bool head_done_ = false;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  std::optional<std::int64_t> content_length_;  // of the head now arriving
  bool transfer_coded_ = false;                 // it names a Transfer-Encoding
  bool chunked_ = false;                        // whose last coding is chunked
  bool framing_field_ = false;          // the latest field is Content-Length or Transfer-Encoding
  const char* head_invalid_ = nullptr;  // why a head was refused
  bool query_lost_ = false;             // a request went out without its URL's query
  curl_off_t upload_size_ = 0;          // bytes of the request's body

  // libcurl hands a chunked body over as it came (its own reading of the
  // framing is lenient); the data is taken out of it here.
  ChunkedDecoder chunks_;
  const char* body_invalid_ = nullptr;  // why the body's framing was refused

  bool body_started_ = false;
  bool window_given_ = false;      // the window holds a piece the reader has had
  bool paused_ = false;            // curl holds a piece back until the window is free
  bool draining_ = false;          // closing: arriving bytes are dropped
  bool finishing_upload_ = false;  // closing after an early 2xx: sending the rest
  std::size_t drained_ = 0;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;  // a read that failed fails every later one
};

}  // namespace base::http_internal
