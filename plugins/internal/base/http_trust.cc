#include "plugins/internal/base/http_trust.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace base::http_internal {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// True when `dir` holds certificates under their subject hash ("1a2b3c4d.0"),
// as OpenSSL's directory lookup needs them.
bool IsHashedDirectory(const std::string& dir) {
  // Closed on every way out, an exception's included.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (d == nullptr) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
        name.find_first_not_of("0123456789", 9) == std::string_view::npos) {
      hashed = true;
      break;
    }
  }
  return hashed;
}

}  // namespace

// The trust store of every TLS connection of one client. curl parses its CA
// bundle anew into each connection's SSL_CTX (its CA cache does not apply
// when a CA directory is set too, as it is by default), which costs some
// milliseconds of CPU and about half a megabyte per connection for the
// system bundle; one store, parsed once and referenced by every connection,
// costs that once.
struct TrustStore::State {
  std::string ca_file;               // parsed whole when the first connection needs it
  std::vector<std::string> ca_dirs;  // hashed directories: certificates read on demand
  // True when curl runs on the OpenSSL this file is built against, so that
  // the SSL_CTX it hands to OnSslCtx is one we may touch.
  bool own = false;

  std::mutex mu;
  X509_STORE* store = nullptr;  // guarded by mu; made at the first TLS connection
  std::mutex verify_mu;         // held while a chain is verified against `store`

  // SSL_CERT_FILE and SSL_CERT_DIR when set, as other programs read them.
  // Without SSL_CERT_FILE, the system's hashed certificate directory serves
  // where there is one: a connection then reads only the certificates its
  // chain needs (about 1 KiB each) instead of the whole parsed bundle (some
  // 900 KiB for 144 certificates) that an idle process would keep.
  State() {
    const std::string env_file = EnvOrEmpty("SSL_CERT_FILE");
    const std::string env_dir = EnvOrEmpty("SSL_CERT_DIR");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    own = info != nullptr && info->ssl_version != nullptr &&
          std::string_view(info->ssl_version) ==
              std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
    // curl's own locations, for what the environment does not name.
    std::string system_file, system_dir;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
        system_file = path;
      }
      path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) {
        system_dir = path;
      }
      curl_easy_cleanup(probe);
    }
    if (!own) {
      // curl loads the locations itself.
      ca_file = env_file.empty() ? system_file : env_file;
      if (!env_dir.empty() || !system_dir.empty())
        ca_dirs = {env_dir.empty() ? system_dir : env_dir};
      return;
    }
    const bool system_hashed = !system_dir.empty() && IsHashedDirectory(system_dir);
    ca_file = !env_file.empty() ? env_file : system_hashed ? std::string() : system_file;
    if (!env_dir.empty()) ca_dirs.push_back(env_dir);
    if (!system_dir.empty() && (env_dir.empty() || env_file.empty())) ca_dirs.push_back(system_dir);
  }
  ~State() { X509_STORE_free(store); }

  // Same locations and verification flags as curl's own store (`model`).
  // Null when a location cannot be loaded; the next connection tries again,
  // as curl would.
  X509_STORE* Store(X509_STORE* model) {
    std::lock_guard lock(mu);
    if (store != nullptr) return store;
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr) return nullptr;
    bool ok =
        X509_VERIFY_PARAM_set1(X509_STORE_get0_param(fresh), X509_STORE_get0_param(model)) == 1;
    if (ok && !ca_file.empty()) ok = X509_STORE_load_file(fresh, ca_file.c_str()) == 1;
    for (const std::string& dir : ca_dirs) {
      if (ok) ok = X509_STORE_load_path(fresh, dir.c_str()) == 1;
    }
    if (!ok) {
      ERR_clear_error();
      X509_STORE_free(fresh);
      return nullptr;
    }
    store = fresh;
    return store;
  }

  // Verifies a peer's chain against the shared store, one chain at a time.
  // A directory lookup adds the certificates it reads to the store while it
  // verifies, and OpenSSL 3.0 does not guard all of that against a second
  // thread verifying at the same moment (the heartbeat and a pass do).
  static int Verify(X509_STORE_CTX* chain, void* self) {
    std::lock_guard lock(static_cast<State*>(self)->verify_mu);
    return X509_verify_cert(chain);
  }

  // CURLOPT_SSL_CTX_FUNCTION: curl calls it for each new TLS connection once
  // every other TLS option is applied.
  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = nullptr;
    try {
      store = static_cast<State*>(self)->Store(SSL_CTX_get_cert_store(ctx));
    } catch (const std::bad_alloc&) {
      return CURLE_OUT_OF_MEMORY;  // no exception crosses libcurl
    }
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);  // takes its own reference
    SSL_CTX_set_cert_verify_callback(ctx, &Verify, self);
    return CURLE_OK;
  }
};

TrustStore::TrustStore() : state_(std::make_unique<State>()) {}
TrustStore::~TrustStore() = default;

CURLcode TrustStore::Apply(CURL* easy) const {
  CURLcode rc = CURLE_OK;
  auto set = [&rc, easy](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  if (state_->own) {
    // curl loads no locations itself; OnSslCtx hands every connection the
    // client's one store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &State::OnSslCtx);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(state_.get()));
  } else {
    if (!state_->ca_file.empty()) set(CURLOPT_CAINFO, state_->ca_file.c_str());
    if (!state_->ca_dirs.empty()) set(CURLOPT_CAPATH, state_->ca_dirs.front().c_str());
  }
  return rc;
}

}  // namespace base::http_internal
