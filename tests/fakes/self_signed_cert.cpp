/*
 * Builds a throwaway self-signed certificate and its private key in PEM for tests, throwing on the
 * first failed OpenSSL step. A fresh P-256 key signs a version-3 certificate whose subject is also
 * its issuer, marked as a CA and carrying the caller's subject alternative names. Each OpenSSL
 * object is held by a unique_ptr with the Free deleter, so a throw partway releases what was made.
 * Memory BIOs receive the PEM output, which is then copied into the returned strings.
 */
#include "fakes/self_signed_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qx::testing {
namespace {

// Deleter for unique_ptr with one overload per OpenSSL type used here, so one type serves every
// handle.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

// BIO_get_mem_data gives the byte count of the BIO's contents and points data at them, so the
// string copies exactly what was written.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both the certificate itself, as it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // A malformed value string, such as bad alt_names notation, makes this return null, and the
  // check below throws with "extension".
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

}  // namespace

SelfSignedCert make_self_signed_cert(std::string_view alt_names) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, Free> cert(X509_new());
  // Version field 2 is X.509 v3, which extensions require.
  check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour in the past to one day ahead, so a slightly lagging clock still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorvex test relay"), -1, -1,
                             0);
  // Copying the subject into the issuer makes the certificate self-issued.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_alt_name, std::string(alt_names));
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  std::unique_ptr<BIO, Free> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_bio(BIO_new(BIO_s_mem()));
  check(cert_bio && key_bio, "memory");
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  // No cipher or passphrase, so the key PEM is unencrypted.
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  return SelfSignedCert{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace qx::testing
