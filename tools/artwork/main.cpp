// tarnivex_artwork ASSETS_DIR: writes every picture of the client under
// ASSETS_DIR (brand/ and login_animation/). The build's `artwork` target
// runs it on the source tree's assets/.
#include <cstdio>
#include <exception>
#include <string>

#include "artwork.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ASSETS_DIR\n", argv[0]);
    return 2;
  }
  try {
    for (const tarnivex::artwork::Picture& picture : tarnivex::artwork::drawAll()) {
      std::string error;
      if (!tarnivex::artwork::writePng(picture, argv[1], &error)) {
        std::fprintf(stderr, "tarnivex_artwork: %s\n", error.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnivex_artwork: %s\n", e.what());
    return 1;
  }
  return 0;
}
