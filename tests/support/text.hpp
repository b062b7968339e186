// Text for message tests: words of ASCII and of two-, three- and four-byte
// UTF-8 sequences, so that cuts fall both between and inside sequences.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace irc::testing {

// The first n bytes of such words separated by spaces; the last sequence
// may be cut.
inline std::string LongText(std::size_t n) {
  const std::vector<std::string> words = {"lorem",
                                          "ipsum",
                                          "d\xC3\xB6lor",
                                          "\xE2\x82\xAC",
                                          "sit",
                                          "amet,",
                                          "consectetur",
                                          "adipiscing",
                                          "\xF0\x9F\x98\x80",
                                          "elit",
                                          "supercalifragilisticexpialidocious"};
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i % words.size()];
  }
  out.resize(n);
  return out;
}

}  // namespace irc::testing
