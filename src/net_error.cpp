/*
 * Turns failures from name resolution, OpenSSL, certificate checks and the library's own network
 * code into std::error_code categories, and lets callers test them against a small set of portable
 * conditions. Each source category supplies message text and maps its codes to a condition through
 * default_error_condition. Errno values and irc::Category codes cannot map themselves that way, so
 * the condition category matches them in its equivalent override. The accessors at the end own the
 * single instance of each category.
 */
#include "irc/net_error.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <string>

#include "irc/error.hpp"

namespace irc {
namespace {

std::error_condition condition(Condition c) noexcept {
  return {static_cast<int>(c), ConditionCategory()};
}

class ResolveCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolve"; }
  // The code must be a getaddrinfo result, not an errno value, because gai_strerror reads it.
  std::string message(int code) const override { return gai_strerror(code); }
  std::error_condition default_error_condition(
      int /*code*/) const noexcept override {
    return condition(Condition::kResolve);
  }
};

class TlsCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override {
    const char* reason =
        ERR_reason_error_string(static_cast<unsigned long>(code));
    // OpenSSL returns null when it has no reason text for a code; the generic numeric form below
    // then keeps the message useful.
    if (reason != nullptr) return std::string("tls: ") + reason;
    char text[256];
    // Output is cut to the buffer size and still null-terminated, so the concatenation below is
    // bounded.
    ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
    return std::string("tls: ") + text;
  }
  std::error_condition default_error_condition(
      int /*code*/) const noexcept override {
    return condition(Condition::kTls);
  }
};

class VerifyCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int code) const override {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(code);
  }
  std::error_condition default_error_condition(
      int /*code*/) const noexcept override {
    return condition(Condition::kCertificate);
  }
};

class NetCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int code) const override {
    // There is no default label, so compiler switch warnings can point out a new enumerator
    // without a text. An error_code can hold any int, so the return after the switch is still
    // reachable.
    switch (static_cast<NetErrc>(code)) {
      case NetErrc::kClosed:
        return "use of closed network connection";
      case NetErrc::kUnexpectedEof:
        return "unexpected end of stream";
      case NetErrc::kWriteTimeout:
        return "write timed out";
      case NetErrc::kDialTimeout:
        return "dial timed out";
      case NetErrc::kClientCertificate:
        return "tls: cannot load the client certificate file";
      case NetErrc::kClientKey:
        return "tls: cannot load the client key file";
      case NetErrc::kClientKeyMismatch:
        return "tls: the client key does not match the client certificate";
      case NetErrc::kClientKeyWithoutCertificate:
        return "tls: a client key file needs a client certificate file";
      case NetErrc::kCaFile:
        return "tls: cannot load the CA file";
    }
    return "network error";
  }
  std::error_condition default_error_condition(
      int code) const noexcept override {
    // Folds detailed codes into what a caller would act on: kWriteTimeout and kDialTimeout both
    // compare equal to Condition::kTimeout, yet stay distinct as error codes.
    switch (static_cast<NetErrc>(code)) {
      case NetErrc::kClosed:
      case NetErrc::kUnexpectedEof:
        return condition(Condition::kClosed);
      case NetErrc::kWriteTimeout:
      case NetErrc::kDialTimeout:
        return condition(Condition::kTimeout);
      case NetErrc::kClientCertificate:
      case NetErrc::kClientKey:
      case NetErrc::kClientKeyMismatch:
      case NetErrc::kClientKeyWithoutCertificate:
      case NetErrc::kCaFile:
        return condition(Condition::kTlsFiles);
    }
    // A value outside the enum stays in its own category and so equals no Condition.
    return {code, *this};
  }
};

// The errno values of a socket call that fall under a condition; the
// library's own categories map themselves (default_error_condition).
bool systemIs(Condition c, int e) noexcept {
  switch (c) {
    case Condition::kConnect:
      // ETIMEDOUT is left out here: a connect attempt that times out in the kernel matches
      // kTimeout, not kConnect.
      return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH ||
             e == EADDRNOTAVAIL || e == ENETDOWN || e == EHOSTDOWN;
    case Condition::kClosed:
      return e == ECONNRESET || e == EPIPE || e == ECONNABORTED ||
             e == ENOTCONN;
    case Condition::kTimeout:
      return e == ETIMEDOUT;
    // The remaining conditions, such as kTls, have no errno counterpart.
    default:
      return false;
  }
}

class ConditionCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "irc.net"; }
  std::string message(int code) const override {
    switch (static_cast<Condition>(code)) {
      case Condition::kResolve:
        return "name resolution failed";
      case Condition::kConnect:
        return "connection failed";
      case Condition::kTls:
        return "tls failed";
      case Condition::kCertificate:
        return "certificate rejected";
      case Condition::kClosed:
        return "connection closed";
      case Condition::kTimeout:
        return "timed out";
      case Condition::kTlsFiles:
        return "tls files unusable";
    }
    return "network condition";
  }
  // Comparing an error_code with a condition asks both categories and succeeds if either agrees;
  // this is the condition's side of that test.
  bool equivalent(const std::error_code& ec, int code) const noexcept override {
    const auto c = static_cast<Condition>(code);
    // Both standard categories are accepted, since an errno value may be wrapped in either one.
    if (ec.category() == std::system_category() ||
        ec.category() == std::generic_category()) {
      return systemIs(c, ec.value());
    }
    // Codes of irc::Category are settled here: the two address errors count as kResolve, and
    // nothing else from that category matches a condition.
    if (ec.category() == irc::Category()) {
      return c == Condition::kResolve &&
             (ec == Errc::kNoAddress || ec == Errc::kInvalidAddress);
    }
    // For kDialTimeout the default condition is kTimeout, so the result is true only when code is
    // kTimeout too.
    return ec.category().default_error_condition(ec.value()) ==
           std::error_condition(code, *this);
  }
};

}  // namespace

// Categories compare by address, so each accessor must keep returning the same object. A
// function-local static gives that, and is built on first use, even during another file's static
// initialisation.
const std::error_category& ResolveCategory() noexcept {
  static const ResolveCategoryImpl c;
  return c;
}
const std::error_category& TlsCategory() noexcept {
  static const TlsCategoryImpl c;
  return c;
}
const std::error_category& VerifyCategory() noexcept {
  static const VerifyCategoryImpl c;
  return c;
}
const std::error_category& NetCategory() noexcept {
  static const NetCategoryImpl c;
  return c;
}
const std::error_category& ConditionCategory() noexcept {
  static const ConditionCategoryImpl c;
  return c;
}
// Found through argument-dependent lookup when a NetErrc converts to std::error_code, so the name
// and namespace matter.
std::error_code make_error_code(NetErrc e) noexcept {
  return {static_cast<int>(e), NetCategory()};
}
std::error_condition make_error_condition(Condition c) noexcept {
  return condition(c);
}

}  // namespace irc
