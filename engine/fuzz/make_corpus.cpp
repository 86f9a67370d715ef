// Writes the seed corpus of fuzz_codec: a few valid encodings of every kind
// of value, a method call and both envelopes, one file each.
//   make_corpus FOLDER
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"

using namespace tarnivex::engine;

// Exits with 2 for a wrong argument count, 1 at the first file that can't be written (later seeds
// are then skipped), and 0 once the whole list is on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const StandardMethodCodec codec;
  const Value profile = ValueMap{
      {"environment", "pilot"},
      {"address", "10.8.0.2/32"},
      {"dnsServers", ValueList{"10.8.0.1", "10.8.0.2"}},
      {"awgParameters", ValueMap{{"Jc", "4"}, {"Jmin", "40"}, {"H1", "1"}}},
  };
  // The scalars aim at encoding boundaries: -7 fits in 32 bits while 1 << 40 does not, -0.0
  // differs from 0.0 only in its sign bit, and the string holds a two-byte and a four-byte UTF-8
  // sequence, six bytes for two characters.
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"scalars", EncodeValue(ValueList{Value(), true, false, -7, std::int64_t{1} << 40, -0.0,
                                        "\xC3\xA9\xF0\x9D\x84\x9E"})},
      {"nested", EncodeValue(ValueList{ValueList{ValueMap{{"", ValueList{}}}}, ValueMap{}})},
      {"profile", EncodeValue(profile)},
      {"call", codec.EncodeMethodCall({"saveProfile", profile})},
      {"success", codec.EncodeSuccessEnvelope(ValueMap{{"connected", true}})},
      {"error", codec.EncodeErrorEnvelope({"NO_PROFILE", "no saved profile", ValueList{1.5}})},
  };
  for (const auto& [name, bytes] : seeds) {
    // The folder must already exist, since a stream creates files but no directories. An older
    // seed of the same name is replaced.
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}
