// Certificates for TLS tests, generated at run time with OpenSSL.
//
// A TlsCerts object creates a fresh temporary directory and writes PEM files
// into it: a certificate authority, a server certificate it signs for
// "localhost", 127.0.0.1 and ::1, a server certificate it signs for another
// name only, and a second authority that nobody trusts with a server
// certificate of its own for the same names, and a client certificate. The
// directory is removed by the destructor. Construction is not thread-safe; the
// result is immutable.
#pragma once

#include <string>

namespace irc::test {

struct PemPair {
  std::string cert;  // path of the PEM certificate
  std::string key;   // path of the PEM private key
};

class TlsCerts {
 public:
  // Throws std::runtime_error when generation fails.
  TlsCerts();
  ~TlsCerts();
  TlsCerts(const TlsCerts&) = delete;
  TlsCerts& operator=(const TlsCerts&) = delete;

  [[nodiscard]] const std::string& Dir() const { return dir; }
  // The authority to trust, e.g. through SSL_CERT_FILE.
  [[nodiscard]] const PemPair& Ca() const { return ca; }
  // Signed by Ca() for DNS "localhost", IP 127.0.0.1 and IP ::1.
  [[nodiscard]] const PemPair& Server() const { return server; }
  // Signed by Ca() for DNS "wrong.example.invalid" only.
  [[nodiscard]] const PemPair& WrongName() const { return wrongName; }
  // A second authority, not trusted.
  [[nodiscard]] const PemPair& OtherCa() const { return otherCa; }
  // Signed by OtherCa() for the same names as Server().
  [[nodiscard]] const PemPair& OtherServer() const { return otherServer; }
  // A client certificate (clientAuth) signed by Ca(), CN "irc test client".
  [[nodiscard]] const PemPair& Client() const { return client; }
  // Client()'s certificate and key in one file, key first.
  [[nodiscard]] const std::string& ClientCombined() const {
    return clientCombined;
  }

 private:
  std::string dir;
  PemPair ca;
  PemPair server;
  PemPair wrongName;
  PemPair otherCa;
  PemPair otherServer;
  PemPair client;
  std::string clientCombined;
};

// The SHA-256 fingerprint of the PEM certificate at path, in lower-case hex
// without separators (as IRC servers show CertFP); "" when unreadable.
[[nodiscard]] std::string Fingerprint(const std::string& path);

}  // namespace irc::test
