// A throw-away certificate authority for TLS tests, made at run time: the
// CA's certificate and a server certificate it signed, as PEM files.
#pragma once

#include <chrono>
#include <string>

#include "plugins/internal/base/error.h"
#include "testing/loopback_server.h"

namespace testing_support {

struct TlsTestCa {
  std::string ca_file;       // the CA certificate: what SSL_CERT_FILE names to trust it
  ServerCertificate server;  // the server's certificate and key, signed by the CA
  // A client certificate the CA signed ("pelorin test client", for client
  // authentication) and its key, in one PEM file.
  std::string client_pem;
};

// Writes ca.pem, server.pem, server.key and client.pem into `dir`. The server
// certificate names `subject_alt_name` (OpenSSL's form: "IP:127.0.0.1",
// "DNS:example.test"); it and the CA are valid from an hour ago for 30 days,
// the client certificate until `client_ends_in` from now (in the past when
// negative). The error names the step OpenSSL refused.
base::Result<TlsTestCa> MakeTlsTestCa(const std::string& dir,
                                      const std::string& subject_alt_name = "IP:127.0.0.1",
                                      std::chrono::seconds client_ends_in = std::chrono::days(30));

// Copies the certificate in `cert_file` into `dir` under its subject hash
// ("1a2b3c4d.0"), as OpenSSL's directory lookup (SSL_CERT_DIR) finds it.
base::Status AddToHashedDirectory(const std::string& cert_file, const std::string& dir);

}  // namespace testing_support
