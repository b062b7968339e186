/*
 * Creates throwaway keys and X.509 certificates with OpenSSL and stores them as PEM files in a
 * fresh temporary directory. The constructor repeats one path: NewKey makes a key, NewCert fills
 * in and signs a certificate, and Write saves both and returns their paths. An authority has to
 * exist before the certificates it signs, because NewCert copies its name and key identifier.
 * Failed checks go through Fail, which throws. Fingerprint stands apart and only reads a file
 * back.
 */
#include "support/tls_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace irc::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct FileDeleter {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("certificate generation: ") + what);
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (k == nullptr) Fail("key");
  return k;
}

// The context gives OpenSSL the subject and issuer certificates, from which it computes values
// such as "hash" or "keyid:always". The subject's public key must therefore be set beforehand.
// X509_add_ext stores a copy, so ext still frees its own object.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) Fail(value);
}

// A null issuer makes a self-signed authority, and issuerKey must then be the same key as key.
// Otherwise the result is an end-entity certificate limited to usage.
Cert NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
             const char* san, const char* usage = "serverAuth") {
  // Shared by all certificates made in the process, so serial numbers stay distinct across
  // TlsCerts objects. The increment takes no lock.
  static long serial = 1;  // NOLINT(runtime/int)
  Cert c(X509_new());
  if (c == nullptr) Fail("cert");
  // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Starting an hour in the past tolerates small clock differences; the end lies 7 * 24 * 3600 =
  // 604800 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // has to be filled in first.
  X509* iss = issuer == nullptr ? c.get() : issuer;
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    AddExt(c.get(), iss, NID_ext_key_usage, usage);
    if (*san != '\0') AddExt(c.get(), iss, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) Fail("sign");
  return c;
}

PemPair Write(const std::string& dir, const std::string& base, X509* cert,
              EVP_PKEY* key) {
  // The key is written without encryption, as no cipher is passed. Both streams are closed on
  // return, so the files are complete when the caller gets the paths.
  PemPair p{dir + "/" + base + ".crt", dir + "/" + base + ".key"};
  std::unique_ptr<FILE, FileDeleter> c(std::fopen(p.cert.c_str(), "w"));
  if (c == nullptr || PEM_write_X509(c.get(), cert) != 1) Fail("write cert");
  std::unique_ptr<FILE, FileDeleter> k(std::fopen(p.key.c_str(), "w"));
  if (k == nullptr || PEM_write_PrivateKey(k.get(), key, nullptr, nullptr, 0,
                                           nullptr, nullptr) != 1) {
    Fail("write key");
  }
  return p;
}

}  // namespace

TlsCerts::TlsCerts() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "irc-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Fail("temp dir");
  dir = buf.data();

  const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  Key caKey = NewKey();
  Cert caCert = NewCert("irc test CA", caKey.get(), nullptr, caKey.get(), "");
  ca = Write(dir, "ca", caCert.get(), caKey.get());

  Key serverKey = NewKey();
  Cert serverCert =
      NewCert("localhost", serverKey.get(), caCert.get(), caKey.get(), names);
  server = Write(dir, "server", serverCert.get(), serverKey.get());

  Key wrongKey = NewKey();
  // Signed by the same authority as the server certificate, so that a client trusting it can
  // object only to the name.
  Cert wrongCert =
      NewCert("wrong.example.invalid", wrongKey.get(), caCert.get(),
              caKey.get(), "DNS:wrong.example.invalid");
  wrongName = Write(dir, "wrong-name", wrongCert.get(), wrongKey.get());

  Key otherKey = NewKey();
  Cert otherCert =
      NewCert("irc untrusted CA", otherKey.get(), nullptr, otherKey.get(), "");
  otherCa = Write(dir, "other-ca", otherCert.get(), otherKey.get());

  Key otherServerKey = NewKey();
  // Uses the same names as the first server certificate, so only the issuing authority tells the
  // two apart.
  Cert otherServerCert = NewCert("localhost", otherServerKey.get(),
                                 otherCert.get(), otherKey.get(), names);
  otherServer =
      Write(dir, "other-server", otherServerCert.get(), otherServerKey.get());

  Key clientKey = NewKey();
  Cert clientCert = NewCert("irc test client", clientKey.get(), caCert.get(),
                            caKey.get(), "", "clientAuth");
  client = Write(dir, "client", clientCert.get(), clientKey.get());
  clientCombined = dir + "/client-combined.pem";
  std::unique_ptr<FILE, FileDeleter> both(
      std::fopen(clientCombined.c_str(), "w"));
  if (both == nullptr ||
      PEM_write_PrivateKey(both.get(), clientKey.get(), nullptr, nullptr, 0,
                           nullptr, nullptr) != 1 ||
      PEM_write_X509(both.get(), clientCert.get()) != 1) {
    Fail("write combined");
  }
}

// Hashes the DER form, so PEM line breaks don't matter. PEM_read_X509 skips other blocks, which
// lets a file with the key first work too. Each byte becomes two digits, high half first: 0xAF
// gives "af", and the 32-byte digest gives 64 characters.
std::string Fingerprint(const std::string& path) {
  std::unique_ptr<FILE, FileDeleter> f(std::fopen(path.c_str(), "r"));
  if (f == nullptr) return "";
  Cert cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

TlsCerts::~TlsCerts() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace irc::test
