#include "plugins/internal/sidecar/client_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <time.h>

#include <memory>
#include <utility>

#include "plugins/internal/sidecar/file_system.h"

namespace sidecar {
namespace {

// A PEM file of a certificate, a chain and a key is a few KiB.
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A memory BIO over `pem`; each reader starts at its beginning.
std::unique_ptr<BIO, BioFree> Reader(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// An empty passphrase callback: an encrypted key fails instead of prompting.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

base::Result<ClientCertificate> LoadClientCertificate(std::string_view path) {
  std::string pem;
  if (int err = RealFileSystem().ReadFile(std::string(path), &pem); err != 0) {
    return base::Fail(base::Error::Wrap("read", base::ErrnoError(err)));
  }
  if (pem.size() > kMaxFileBytes) return base::Fail("read: larger than 1 MiB");

  auto cert_bio = Reader(pem);
  std::unique_ptr<X509, X509Free> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  auto key_bio = Reader(pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  // The readers leave their complaints on the thread's queue; none of them
  // is of use to the next OpenSSL caller.
  ERR_clear_error();
  if (!cert) return base::Fail("no certificate in PEM form");
  if (!key) return base::Fail("no unencrypted private key in PEM form");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("the private key does not belong to the certificate");
  }
  struct tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) {
    ERR_clear_error();
    return base::Fail("the certificate's end of validity cannot be read");
  }
  return ClientCertificate{std::move(pem), static_cast<std::int64_t>(timegm(&end))};
}

}  // namespace sidecar
