// The library's fixed errors, as std::error_code values of the "irc" category.
//
// Operations that can fail return a std::error_code; the fixed values below
// compare equal by value (category and code), so callers test them with ==,
// for example `if (ec == irc::ErrNoConnection)`. Errors from the network and
// TLS layers come in their own categories with their own messages. All of it
// is immutable and safe to use from any thread.
#pragma once

#include <system_error>

#include "irc/export.hpp"

namespace irc {

enum class Errc {
  kNoConnection = 1,
  kTargetAlreadyAdded,
  kTargetConflict,
  kTargetNotFound,
  kTargetIsStatus,
  kInvalidLine,
  // Packet parser.
  kEmptyLine,
  kIncompletePacket,
  kIncompletePrefix,
  kInvalidUserHost,
  kMissingCommand,
  // Lifetime contexts.
  kCanceled,
  kDeadlineExceeded,
  // Time stamps.
  kTimeOutOfRange,
  // Name resolution found no address for the host.
  kNoAddress,
  kInvalidAddress,
  // A printf-style format that does not fit its arguments.
  kInvalidFormat,
  // Message sends: a target that cannot name a recipient, text with a NUL.
  kInvalidTarget,
  kInvalidText,
};

[[nodiscard]] IRC_EXPORT const std::error_category& Category() noexcept;

[[nodiscard]] inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), Category()};
}

inline const std::error_code ErrNoConnection =
    make_error_code(Errc::kNoConnection);
inline const std::error_code ErrTargetAlreadyAdded =
    make_error_code(Errc::kTargetAlreadyAdded);
inline const std::error_code ErrTargetConflict =
    make_error_code(Errc::kTargetConflict);
inline const std::error_code ErrTargetNotFound =
    make_error_code(Errc::kTargetNotFound);
inline const std::error_code ErrTargetIsStatus =
    make_error_code(Errc::kTargetIsStatus);
inline const std::error_code ErrInvalidLine =
    make_error_code(Errc::kInvalidLine);
inline const std::error_code ErrInvalidTarget =
    make_error_code(Errc::kInvalidTarget);
inline const std::error_code ErrInvalidText =
    make_error_code(Errc::kInvalidText);

}  // namespace irc

template <>
struct std::is_error_code_enum<irc::Errc> : std::true_type {};
