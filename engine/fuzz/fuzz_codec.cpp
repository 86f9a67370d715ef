// Fuzzes the engine's standard codec: every input goes to the value, method
// call and envelope decoders. Refusing with a CodecError is fine; crashing,
// leaking, throwing anything else or allocating without bound is not.
// Whatever a decoder accepts must encode, and that encoding must decode and
// encode again to the same bytes, so a value never changes on its way
// through a channel and back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "codec.h"

#define CODEC_CHECK(condition)                                                               \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

namespace {

using namespace tarnivex::engine;

template <typename Decode>
auto TryDecode(Decode decode, std::span<const std::uint8_t> bytes)
    -> std::optional<decltype(decode(bytes))> {
  try {
    return decode(bytes);
  } catch (const CodecError&) {
    return std::nullopt;
  }
}

template <typename Encode, typename Decoded>
std::optional<Bytes> TryEncode(Encode encode, const Decoded& decoded) {
  try {
    return encode(decoded);
  } catch (const CodecError&) {
    return std::nullopt;
  }
}

template <typename Decode, typename Encode>
void CheckStable(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  const auto decoded = TryDecode(decode, input);
  if (!decoded) {
    return;
  }
  const std::optional<Bytes> first = TryEncode(encode, *decoded);
  CODEC_CHECK(first.has_value());
  // Nothing grows on the way: 64-bit fields holding small numbers shrink to
  // 32 bits, and everything else is written back as it was read.
  CODEC_CHECK(first->size() <= input.size());
  const auto again = TryDecode(decode, *first);
  CODEC_CHECK(again.has_value());
  const std::optional<Bytes> second = TryEncode(encode, *again);
  CODEC_CHECK(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const StandardMethodCodec codec;
  CheckStable(input, DecodeValue, EncodeValue);
  CheckStable(
      input, [&](std::span<const std::uint8_t> b) { return codec.DecodeMethodCall(b); },
      [&](const MethodCallMessage& call) { return codec.EncodeMethodCall(call); });
  CheckStable(
      input, [&](std::span<const std::uint8_t> b) { return codec.DecodeEnvelope(b); },
      [&](const MethodResponse& response) { return codec.EncodeResponse(response); });
  return 0;
}
