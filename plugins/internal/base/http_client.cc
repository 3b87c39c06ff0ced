#include "plugins/internal/base/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <stop_token>

namespace base {
namespace {

// Bytes of a body that is not kept (a non-2xx answer, or a caller that reads
// nothing) that are read and dropped so that the connection stays usable; a
// longer body ends the transfer and the connection.
constexpr std::size_t kDrainLimit = 64 * 1024;

// Most bytes of response heads that one request takes in, interim and
// redirect responses included, so that what a peer can make the client hold
// does not depend on how libcurl was built.
constexpr std::size_t kHeadLimit = 256 * 1024;

// Longest wait in curl_multi_poll. curl shortens it to its own next timer,
// and a stop wakes it at once.
constexpr int kPollMs = 10000;

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token: method and header field names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Control characters other than tab would end or split the header line.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl's texts start with a capital ("Failed to connect ..."); ours read
// "step: cause" in lower case. Acronyms ("SSL ...") stay as they are.
std::string LowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = ToLower(text[0]);
  }
  return text;
}

// The one conversion of a curl failure into an Error: the error buffer's
// detail when curl wrote one, else the code's generic text. Neither holds the
// URL's user information nor any header value.
Error CurlError(CURLcode code, const char* errbuf, ErrorKind kind = ErrorKind::kOther) {
  std::string text = (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf)
                                                              : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error(LowerFirst(std::move(text)), kind);
}

Error MultiError(CURLMcode code) { return Error(LowerFirst(curl_multi_strerror(code))); }

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

// What the callbacks gather while one transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  bool sized = false;  // the kept body was reserved from the response's length
  int status = 0;  // of the response now arriving (redirects and 1xx included)
  HttpHeaders headers;
  std::string body;
  bool truncated = false;
  std::size_t dropped = 0;
  bool stopped = false;  // a callback ended the transfer on purpose
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool body_started = false;
};

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// Parses "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when malformed.
int ParseStatusLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Every response (each redirect and interim one too) starts with its status
// line, so collecting anew there leaves the final response's headers. Past
// kHeadLimit it returns 0, which ends the transfer with CURLE_WRITE_ERROR.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t total = size * n;
  t->head_bytes += total;
  if (t->head_bytes > kHeadLimit) {
    t->head_too_large = true;
    return 0;
  }
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    t->status = ParseStatusLine(line);
    t->headers = HttpHeaders();
    return total;
  }
  const std::size_t colon = line.find(':');
  // The blank end-of-head line and obsolete folded lines carry no field.
  if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return total;
  t->headers.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  return total;
}

// Returning less than `total` makes curl end the transfer with
// CURLE_WRITE_ERROR, which `stopped` marks as ours.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t total = size * n;
  t->body_started = true;
  const bool keep = Is2xx(t->status) && t->limit > 0;
  if (!keep) {
    if (Is2xx(t->status) && total > 0) t->truncated = true;
    t->dropped += total;
    if (t->dropped > kDrainLimit) {
      t->stopped = true;
      return 0;
    }
    return total;
  }
  if (!t->sized) {
    // One allocation of the announced length (never beyond the limit)
    // instead of doubling: a body of 8 MiB would otherwise hold up to 16 MiB
    // and copy itself on the way.
    t->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      t->body.reserve(std::min(static_cast<std::size_t>(length), t->limit));
    }
  }
  const std::size_t room = t->limit - t->body.size();
  if (total <= room) {
    t->body.append(data, total);
    return total;
  }
  t->body.append(data, room);
  t->truncated = true;
  t->stopped = true;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpHeaders

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!EqualFold(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  if (!placed) entries_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFold(n, name)) return v;
  }
  return std::string();
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (EqualFold(entry.first, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// HttpClient

namespace {

// One easy handle on a multi handle of its own. The multi handle owns the
// connection cache, so kept-alive connections stay with the slot; a slot is
// used by one request at a time.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

// Connections are not shared through the share handle: libcurl documents a
// shared connection cache as unsafe for concurrent threads. Instead each idle
// slot keeps its own connections, and a request takes a slot from the pool
// for its whole run, so a connection is never used by two threads at once.
// TLS sessions and DNS answers are shared across all slots, and so is one
// parsed trust store (see TrustStore).
struct HttpClient::Shared {
  CURLcode init = CURLE_OK;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string ca_file;  // SSL_CERT_FILE, else curl's default bundle
  std::string ca_dir;   // SSL_CERT_DIR, else curl's default directory
  // True when curl runs on the OpenSSL this file is built against, so that
  // the SSL_CTX it hands to OnSslCtx is one we may touch.
  bool own_trust = false;

  std::mutex trust_mu;
  X509_STORE* trust = nullptr;  // guarded by trust_mu; loaded at the first TLS connection

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by pool_mu

  Shared() {
    init = GlobalInit();
    if (init != CURLE_OK) return;
    ca_file = EnvOrEmpty("SSL_CERT_FILE");
    ca_dir = EnvOrEmpty("SSL_CERT_DIR");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    own_trust = info != nullptr && info->ssl_version != nullptr &&
                std::string_view(info->ssl_version) ==
                    std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
    if (own_trust) {
      // The locations curl would use on its own where the environment names none.
      if (CURL* probe = curl_easy_init()) {
        char* path = nullptr;
        if (ca_file.empty() && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK &&
            path != nullptr) {
          ca_file = path;
        }
        path = nullptr;
        if (ca_dir.empty() && curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK &&
            path != nullptr) {
          ca_dir = path;
        }
        curl_easy_cleanup(probe);
      }
    }
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  // The trust store for every TLS connection of this client. curl parses its
  // CA bundle anew into each connection's SSL_CTX (its CA cache does not
  // apply when a CA directory is set too, as it is by default), which costs
  // some milliseconds of CPU and about half a megabyte per connection for the
  // system bundle; one store, parsed once and referenced by every
  // connection, costs that once. Same locations and verification flags as
  // curl's own store (`model`). Null when a location cannot be loaded; the
  // next connection tries again, as curl would.
  X509_STORE* TrustStore(X509_STORE* model) {
    std::lock_guard lock(trust_mu);
    if (trust != nullptr) return trust;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool ok = X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store), X509_STORE_get0_param(model)) == 1;
    if (ok && !ca_file.empty()) ok = X509_STORE_load_file(store, ca_file.c_str()) == 1;
    if (ok && !ca_dir.empty()) ok = X509_STORE_load_path(store, ca_dir.c_str()) == 1;
    if (!ok) {
      ERR_clear_error();
      X509_STORE_free(store);
      return nullptr;
    }
    trust = store;
    return trust;
  }

  // CURLOPT_SSL_CTX_FUNCTION: curl calls it for each new TLS connection once
  // every other TLS option is applied.
  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* p) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = static_cast<Shared*>(p)->TrustStore(SSL_CTX_get_cert_store(ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);  // takes its own reference
    return CURLE_OK;
  }

  // Easy handles must be gone before the share they use.
  ~Shared() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
    X509_STORE_free(trust);
  }

  // curl passes values below CURL_LOCK_DATA_LAST; clamp anyway.
  static std::size_t Index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Shared*>(p)->locks[Index(data)].unlock();
  }

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
    // curl_easy_reset keeps the share.
    if (share != nullptr) curl_easy_setopt(slot->easy, CURLOPT_SHARE, share);
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard<std::mutex> lock(pool_mu);
    idle.push_back(std::move(slot));
  }

  // Holds a slot for one request; on every path detaches the easy handle
  // from its multi handle, clears its options and returns it to the pool.
  class Lease {
   public:
    Lease(Shared& shared, std::unique_ptr<Slot> slot) : shared_(shared), slot_(std::move(slot)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
      curl_easy_reset(slot_->easy);
      shared_.Give(std::move(slot_));
    }
    CURL* easy() const { return slot_->easy; }
    CURLM* multi() const { return slot_->multi; }
    void set_added() { added_ = true; }

   private:
    Shared& shared_;
    std::unique_ptr<Slot> slot_;
    bool added_ = false;
  };
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  using std::chrono::milliseconds;
  const Context& ctx = request.context;
  if (ctx.Cancelled()) return Fail(CancelledError());

  // The overall limit is the sooner of the client's and the context's.
  const auto start = Context::Clock::now();
  long limit_ms = timeout_.count() > 0 ? static_cast<long>(timeout_.count()) : 0;
  bool deadline_governs = false;
  if (ctx.deadline()) {
    if (start >= *ctx.deadline()) return Fail(DeadlineExceededError());
    const long left = static_cast<long>(std::chrono::ceil<milliseconds>(*ctx.deadline() - start).count());
    if (limit_ms == 0 || left < limit_ms) {
      limit_ms = left;
      deadline_governs = true;
    }
  }

  if (shared_->init != CURLE_OK) return Fail(Error::Wrap("initialize libcurl", CurlError(shared_->init, nullptr)));

  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!IsToken(method)) return Fail("invalid HTTP method");

  // POST, PUT and PATCH always carry a body (possibly empty, with its length).
  const bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  Slist header_list;
  for (const auto& [name, value] : request.headers.entries()) {
    // Neither the value nor an invalid name goes into the message: either
    // may be a secret.
    if (!IsToken(name)) return Fail("invalid HTTP header field name");
    if (!IsFieldValue(value)) return Fail("invalid HTTP header field value for \"" + name + "\"");
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    if (!Append(header_list, value.empty() ? name + ";" : name + ": " + value)) return Fail("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no form type that the caller
  // did not ask for.
  if (!Append(header_list, "Expect:")) return Fail("out of memory");
  if (send_body && !request.headers.Has("Content-Type") && !Append(header_list, "Content-Type:")) {
    return Fail("out of memory");
  }

  // Everything the easy handle points at outlives the lease below.
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Transfer t;
  t.limit = request.body_limit;

  std::unique_ptr<Slot> slot = shared_->Take();
  if (!slot) return Fail("create curl handle");
  Shared::Lease lease(*shared_, std::move(slot));
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  t.easy = easy;

  CURLcode rc = CURLE_OK;
  auto set = [&rc, easy](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (limit_ms > 0) set(CURLOPT_TIMEOUT_MS, limit_ms);
  // An empty proxy overrides the environment's proxy variables.
  if (request.bypass_proxy) set(CURLOPT_PROXY, "");
  // A CONNECT tunnel's answer is not the response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (shared_->own_trust) {
    // curl loads no locations itself; OnSslCtx hands every connection the
    // client's one store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &Shared::OnSslCtx);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(shared_.get()));
  } else {
    if (!shared_->ca_file.empty()) set(CURLOPT_CAINFO, shared_->ca_file.c_str());
    if (!shared_->ca_dir.empty()) set(CURLOPT_CAPATH, shared_->ca_dir.c_str());
  }
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (send_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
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

  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return Fail(MultiError(mc));
  lease.set_added();

  bool cancelled = false;
  {
    // Wakes the poll below at once when the stop is requested; it must be
    // gone before the lease hands the slot to another request.
    std::stop_callback wake(ctx.stop_token(), [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Cancelled()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  if (cancelled) return Fail(CancelledError());
  if (mc != CURLM_OK) return Fail(MultiError(mc));

  bool done = false;
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
      done = true;
    }
  }
  if (!done) return Fail("transfer ended without a result");

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped)) {
    if (ctx.Cancelled()) return Fail(CancelledError());
    // libcurl reports a single header line beyond its own limit as running
    // out of memory; before any body byte it is the head that was too long.
    if (t.head_too_large || (result == CURLE_OUT_OF_MEMORY && !t.body_started)) {
      return Fail("response headers too large");
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // curl's overall limit ran out when it fired no sooner than the limit
      // we gave it; anything earlier is one of curl's own (connect) limits.
      const auto elapsed = Context::Clock::now() - start;
      if (ctx.DeadlinePassed() ||
          (limit_ms > 0 && elapsed + milliseconds(10) >= milliseconds(limit_ms))) {
        if (deadline_governs || ctx.DeadlinePassed()) return Fail(DeadlineExceededError());
        return Fail(Error("client timeout exceeded (" + DurationText(timeout_) + ")",
                          ErrorKind::kDeadlineExceeded));
      }
      return Fail(CurlError(result, errbuf, ErrorKind::kDeadlineExceeded));
    }
    return Fail(CurlError(result, errbuf));
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(t.headers);
  if (Is2xx(status)) {
    response.body = std::move(t.body);
    response.body_truncated = t.truncated;
  }
  return response;
}

HttpClient& DefaultHttpClient() {
  // Never destroyed, so that a thread still sending at exit finds it intact.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace base
