/*
 * Hands each libFuzzer input to CheckISupport and returns that check's result.
 */
#include <cstddef>
#include <cstdint>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return irc::fuzz::CheckISupport(data, size);
}
