// A webhook client certificate: one PEM file that holds the certificate
// (its chain may follow) and its unencrypted private key, read once at
// start-up, before the process confines itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"

namespace sidecar {

struct ClientCertificate {
  std::string pem;               // the file's whole text
  std::int64_t notAfterSeconds;  // the certificate's end, seconds since the epoch
};

// The file's text once OpenSSL has found in it a certificate and the private
// key that belongs to it. The error names what is missing or the read's
// cause; it never quotes the file.
[[nodiscard]] base::Result<ClientCertificate> LoadClientCertificate(std::string_view path);

}  // namespace sidecar
