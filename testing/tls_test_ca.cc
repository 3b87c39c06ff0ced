/*
 * Builds a small certificate tree with OpenSSL and writes it as PEM files: a self-signed CA on a
 * P-256 key, then a server and a client certificate signed with that key. MakeTlsTestCa creates
 * all keys and certificates in memory through MakeCert before it writes the first file, so a
 * refusal by OpenSSL leaves nothing on disk. The CA's key is not written, so nothing more can be
 * issued under that CA after the call. AddToHashedDirectory works separately, on a certificate
 * file that already exists.
 */
#include "testing/tls_test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace testing_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// A certificate for `key` named `common_name`, issued by `issuer` (itself
// when null) and signed with `issuer_key`, valid from `not_after` - 31 days
// (or an hour ago, when later) to `not_after`, both in seconds from now.
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, const std::pair<int, std::string>* extensions, std::size_t n,
              long not_after = 30 * kDay) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // min takes the earlier start. For an end in 30 days, 30 - 31 gives one day ago, which beats one
  // hour ago; for an end in 60 days, the hour wins.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), std::min(-kHour, not_after - 31 * kDay));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
  // before this point.
  X509* issued_by = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issued_by));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension code reads both certificates through this context: "hash" is computed from the
  // subject's public key and "keyid" is copied from the issuer. The public key must therefore be
  // set before the loop.
  X509V3_set_ctx(&ctx, issued_by, cert.get(), nullptr, nullptr, 0);
  for (std::size_t i = 0; i < n; ++i) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, extensions[i].first, extensions[i].second.c_str());
    if (ext == nullptr) return nullptr;
    // Adds a copy, so ext is still owned here and has to be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write; its own result
  // counts too, as buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

// Writes the key unencrypted: no cipher and no passphrase are given.
bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

bool WriteCertAndKey(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1 &&
                  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

base::Result<TlsTestCa> MakeTlsTestCa(const std::string& dir, const std::string& subject_alt_name,
                                      std::chrono::seconds client_ends_in) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return base::Fail("cannot make test keys");
  // The subject key identifier is what "keyid" in the server and client certificates refers to;
  // without it, building those two extensions would fail.
  const std::pair<int, std::string> ca_ext[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  Cert ca = MakeCert(ca_key.get(), "pelorin test CA", nullptr, ca_key.get(), 1, ca_ext,
                     std::size(ca_ext));
  if (!ca) return base::Fail("cannot make the test CA");
  const std::pair<int, std::string> server_ext[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, subject_alt_name},
      {NID_authority_key_identifier, "keyid"},
  };
  // The serials 1, 2 and 3 differ because issuer and serial together identify a certificate.
  Cert server = MakeCert(server_key.get(), "pelorin test server", ca.get(), ca_key.get(), 2,
                         server_ext, std::size(server_ext));
  if (!server) return base::Fail("cannot make the test server certificate");
  Key client_key(EVP_EC_gen("P-256"));
  if (!client_key) return base::Fail("cannot make test keys");
  const std::pair<int, std::string> client_ext[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "clientAuth"},
      {NID_authority_key_identifier, "keyid"},
  };
  // A negative client_ends_in gives an expired but well-formed certificate: -3600 s runs from 31
  // days and one hour ago to one hour ago.
  Cert client =
      MakeCert(client_key.get(), "pelorin test client", ca.get(), ca_key.get(), 3, client_ext,
               std::size(client_ext), static_cast<long>(client_ends_in.count()));
  if (!client) return base::Fail("cannot make the test client certificate");
  TlsTestCa out{dir + "/ca.pem", {dir + "/server.pem", dir + "/server.key"}, dir + "/client.pem"};
  if (!WriteCert(out.ca_file, ca.get()) || !WriteCert(out.server.cert_file, server.get()) ||
      !WriteKey(out.server.key_file, server_key.get()) ||
      !WriteCertAndKey(out.client_pem, client.get(), client_key.get())) {
    return base::Fail("cannot write the test certificates into " + dir);
  }
  return out;
}

base::Status AddToHashedDirectory(const std::string& cert_file, const std::string& dir) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return base::Fail("cannot read " + cert_file);
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return base::Fail("no certificate in " + cert_file);
  char name[32];
  // Zero padding keeps the name at eight hex digits, as the lookup expects. The suffix is fixed at
  // 0, so a second certificate with the same subject hash overwrites the first.
  std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(cert.get()));
  if (!WriteCert(dir + name, cert.get())) return base::Fail("cannot write " + dir + name);
  return {};
}

}  // namespace testing_support
