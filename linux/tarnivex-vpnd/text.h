// Small text helpers shared by the parsers of profiles, markers and `ip`
// output.
#pragma once

#include <string_view>
#include <vector>

namespace tarnivex::vpnd {

// `text` without surrounding white space, ASCII or Unicode (invalid UTF-8 is
// never white space).
std::string_view trimSpace(std::string_view text);

// Every piece of `text` between separators; an empty text is one empty piece,
// and a trailing separator leaves an empty last piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The words of `line`: runs of characters other than ASCII white space.
std::vector<std::string_view> splitWords(std::string_view line);

}  // namespace tarnivex::vpnd
