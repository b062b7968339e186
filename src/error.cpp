/*
 * Turns the numeric values of Errc into fixed texts behind one std::error_category, whose single
 * instance is handed out by Category().
 */
#include "irc/error.hpp"

#include <string>

namespace irc {
namespace {

class IrcCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "irc"; }

  std::string message(int code) const override {
    // Any int can arrive here, so the cast may yield a value that matches no case; it then falls
    // out of the switch to the return below. Without a default label, compilers can warn when a
    // new enumerator has no text.
    switch (static_cast<Errc>(code)) {
      case Errc::kNoConnection:
        return "irc: no connection";
      case Errc::kTargetAlreadyAdded:
        return "irc: target already added";
      case Errc::kTargetConflict:
        return "irc: target name and kind match existing target";
      case Errc::kTargetNotFound:
        return "irc: target not found";
      case Errc::kTargetIsStatus:
        return "irc: cannot remove status target";
      case Errc::kInvalidLine:
        return "irc: line contains a line break or NUL";
      case Errc::kEmptyLine:
        return "irc: empty line";
      case Errc::kIncompletePacket:
        return "irc: incomplete packet";
      case Errc::kIncompletePrefix:
        return "ParsePacket: incomplete packet";
      case Errc::kInvalidUserHost:
        return "ParsePacket: invalid user@host format";
      case Errc::kMissingCommand:
        return "irc: tag block without a command";
      // Not every text starts with "irc:", so tell errors apart by code, not by prefix.
      case Errc::kCanceled:
        return "context canceled";
      case Errc::kDeadlineExceeded:
        return "context deadline exceeded";
      case Errc::kTimeOutOfRange:
        return "irc: time year outside of range [0,9999]";
      case Errc::kNoAddress:
        return "irc: no address found for host";
      case Errc::kInvalidAddress:
        return "irc: address must be host:port";
      case Errc::kInvalidFormat:
        return "irc: invalid format string";
      case Errc::kInvalidTarget:
        return "irc: invalid message target";
      case Errc::kInvalidText:
        return "irc: text contains NUL";
    }
    return "irc: unknown error";
  }
};

}  // namespace

const std::error_category& Category() noexcept {
  // Categories compare by address, so equal codes match only while there is one instance. As a
  // function-local static it is built on the first call, thread-safely, even during another file's
  // static initialization.
  static const IrcCategory category;
  return category;
}

}  // namespace irc
