#include "text.h"

#include <array>

namespace tarnivex::vpnd {
namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// UTF-8 encodings of the non-ASCII white space code points: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Each is
// the only valid encoding of its code point and begins with a lead byte, so
// matching these bytes at either edge of the text is the same as decoding
// the rune there; invalid UTF-8 never matches and so is never white space.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the white space character at the start of `text`, 0 if none.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.front())) {
    return 1;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

// Length of the white space character at the end of `text`, 0 if none.
std::size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(text.back())) {
    return 1;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = trailingSpaceLength(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto at = text.find(separator);
    items.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return items;
    }
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) {
      ++i;
    }
    if (i > start) {
      words.push_back(line.substr(start, i - start));
    }
  }
  return words;
}

}  // namespace tarnivex::vpnd
