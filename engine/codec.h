// The engine's standard codec. Values are written as a type byte followed by
// the payload; sizes are unsigned LEB128 varints. Method calls and answers
// ("envelopes") are framed from encoded values. Decoding is strict: truncated
// input, unknown type bytes, overlong varints, invalid UTF-8, non-string or
// repeated map keys, nesting deeper than kMaxDepth and trailing bytes are all
// refused with a CodecError, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "value.h"

namespace tarnivex::engine {

using Bytes = std::vector<std::uint8_t>;

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists and maps nested deeper than this are refused both ways, so a decoded
// value can always be encoded again and recursion stays bounded.
inline constexpr int kMaxDepth = 64;

// Type bytes of the encoding; fixed, since encoded bytes are the channels'
// wire format.
enum class ValueTag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,   // integers that fit in 32 bits: 4 bytes, little endian
  kInt64 = 4,   // 8 bytes, little endian
  kDouble = 5,  // IEEE 754 binary64, little endian
  kString = 6,  // varint byte count, UTF-8 bytes
  kList = 7,    // varint count, values
  kMap = 8,     // varint count, string key and value pairs
};

Bytes EncodeValue(const Value& value);
Value DecodeValue(std::span<const std::uint8_t> bytes);

struct MethodCallMessage {
  std::string method;
  Value arguments;
};

struct MethodError {
  std::string code;
  std::string message;
  Value details;  // null when there are none
};

// The answer to a method call. An empty reply (no handler, or a handler that
// does not know the method) means "not implemented".
struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  Value result;       // kSuccess
  MethodError error;  // kError

  static MethodResponse Success(Value v) { return {Kind::kSuccess, std::move(v), {}}; }
  static MethodResponse Error(MethodError e) { return {Kind::kError, {}, std::move(e)}; }
  static MethodResponse NotImplemented() { return {}; }
};

// Stateless; channels share one through a shared_ptr as their codec.
class StandardMethodCodec {
 public:
  // A call is the method name (a string value) followed by its arguments.
  Bytes EncodeMethodCall(const MethodCallMessage& call) const;
  MethodCallMessage DecodeMethodCall(std::span<const std::uint8_t> bytes) const;

  // Envelopes: 0x00 + result value, or 0x01 + code + message + details.
  Bytes EncodeSuccessEnvelope(const Value& result) const;
  Bytes EncodeErrorEnvelope(const MethodError& error) const;
  // Empty bytes decode to "not implemented".
  MethodResponse DecodeEnvelope(std::span<const std::uint8_t> bytes) const;
  Bytes EncodeResponse(const MethodResponse& response) const;
};

}  // namespace tarnivex::engine
