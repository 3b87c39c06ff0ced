// Internal to the HTTP client: the trust store of its TLS connections.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace base::http_internal {

// SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's certificates,
// parsed once for every connection of a client. Thread-safe.
class TrustStore {
 public:
  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Sets the trust options of a request on `easy`.
  CURLcode Apply(CURL* easy) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base::http_internal
