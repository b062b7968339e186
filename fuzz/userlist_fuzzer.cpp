/*
 * Runs CheckUserList on each libFuzzer input, then EndInput.
 */
#include <cstddef>
#include <cstdint>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const int result = irc::fuzz::CheckUserList(data, size);
  // Frees list-walk records that libFuzzer could otherwise mistake for leaks.
  irc::fuzz::EndInput();
  return result;
}
