// Draws the client's pictures (login scene, atlas, logos, banner, icon)
// from the pixel maps in maps.cpp, so the artwork is reviewable as text
// and regenerates byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnivex::artwork {

// One finished picture: `path` is relative to the assets folder, `argb`
// holds width × height pixels as 0xAARRGGBB, row by row.
struct Picture {
  std::string path;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// The only colours a picture may hold, besides full transparency.
const std::vector<std::uint32_t>& palette();

std::vector<Picture> drawAll();

// Writes `picture` under `root` (creating folders) with cairo's PNG writer.
bool writePng(const Picture& picture, const std::filesystem::path& root, std::string* error);

}  // namespace tarnivex::artwork
