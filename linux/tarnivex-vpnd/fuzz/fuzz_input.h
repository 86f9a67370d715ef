// Helpers shared by the fuzz targets: splitting one input into several texts
// and failing loudly when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarnivex::fuzz {

// Separates the texts of one input. The ASCII record separator means nothing
// to any parser under test (it is neither white space nor part of any
// grammar), so no interesting input needs it inside a text.
inline constexpr char kSeparator = '\x1e';

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `count - 1` separated pieces of `input`, then everything after
// them as the last piece (which may contain separators); missing pieces are
// empty.
inline std::vector<std::string_view> splitInput(std::string_view input, std::size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) {
      break;
    }
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  pieces.push_back(input);
  pieces.resize(count);
  return pieces;
}

// An assert that survives NDEBUG builds and names the broken invariant; the
// abort is what libFuzzer records as a crash.
[[noreturn]] inline void invariantBroken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace tarnivex::fuzz

#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::tarnivex::fuzz::invariantBroken(#condition, __FILE__, __LINE__); \
    }                                                                    \
  } while (false)
