// The pixel maps: one character per art pixel, read through the palette
// table in artwork.cpp ('.' is clear; masks use '#' for opaque).
#pragma once

#include <string_view>
#include <vector>

namespace tarnivex::artwork::maps {

using Map = std::vector<std::string_view>;

extern const Map kSkerrow;
extern const Map kEyesOpen;
extern const Map kEyesHalf;
extern const Map kEyesClosed;
extern const Map kSceneBackground;
extern const Map kAuroraMask;
extern const Map kReflectionMask;
extern const Map kEdgeMask;
extern const Map kBanner;
extern const Map kIconTile;

// The wordmark's letters, in the order of "TARNIVEX"'s distinct letters.
struct Glyph {
  char letter;
  Map rows;
};
extern const std::vector<Glyph> kLetters;

}  // namespace tarnivex::artwork::maps
