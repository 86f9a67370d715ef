/*
 * Turns values, method calls and answers into bytes and back. Writer appends to an output vector
 * and Reader moves a cursor over the input; both call themselves for the contents of lists and
 * maps, passing on a nesting depth that the public functions start at 0. A fault throws CodecError
 * with a byte offset, so a caller gets a whole result or none. Both directions apply the same
 * UTF-8, key and depth rules, which keeps a decoded value encodable. Decoding ends with a check
 * that no input is left, except for an empty envelope, which is answered before any reading.
 */
#include "codec.h"

#include <bit>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

namespace tarnivex::engine {
namespace {

// Below this many entries a linear scan for a repeated key beats building a
// hash set; above it the scan would make a large map quadratic.
constexpr std::size_t kLinearKeyScanLimit = 16;

// The shortest encoded map entry: an empty string key (type byte and a zero
// count) and a one-byte value.
constexpr std::size_t kMinMapEntryBytes = 3;

constexpr std::size_t kInitialOutputBytes = 256;

// Shares byte values with ValueTag (0x00 is also a null value). The two are told apart by position
// alone: the envelope byte comes first, values after it.
enum class EnvelopeTag : std::uint8_t { kSuccess = 0x00, kError = 0x01 };

[[noreturn]] void Fail(std::string_view what, std::size_t offset) {
  std::string message = "codec: ";
  message += what;
  message += " at byte ";
  message += std::to_string(offset);
  throw CodecError(message);
}

// Encoding faults name the offset in the output written so far, which is
// where the offending value would have started.
[[noreturn]] void FailEncoding(std::string_view what, std::size_t offset) {
  Fail("cannot encode " + std::string(what) + ", output", offset);
}

// Length of the valid UTF-8 text at the start of `text`: the whole of it when
// it is valid. Overlong forms, UTF-16 surrogates, code points above U+10FFFF
// and cut-off sequences all end the valid part.
std::size_t ValidUtf8Prefix(std::string_view text) {
  // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the byte after the lead byte; the rest are plain
    // continuation bytes. Narrowing the second byte is what refuses
    // overlongs, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out: as lead bytes they could only spell code points below 0x80,
    // which must take one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        // E0 A0 80 is U+0800, the first code point that needs three bytes; a smaller second byte
        // would be an overlong form.
        low = 0xA0;
      } else if (lead == 0xED) {
        // ED 9F BF is U+D7FF; from ED A0 80 on come the surrogates, U+D800 to U+DFFF.
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        low = 0x90;
      } else if (lead == 0xF4) {
        // F4 8F BF BF is U+10FFFF, the last code point.
        high = 0x8F;
      }
    } else {
      // Reached by 0x80 to 0xC1 (stray continuation bytes and overlong leads) and by 0xF5 to 0xFF.
      return i;
    }
    // The length test has to come first: it keeps the reads of bytes[i + 1] here and bytes[i + k]
    // below inside the text.
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      return i;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return i;
      }
    }
    i += length;
  }
  return size;
}

class Writer {
 public:
  // Most messages are small; one early reservation saves the first few
  // regrowths of the output.
  explicit Writer(Bytes& out) : out_(out) { out_.reserve(kInitialOutputBytes); }

  void Byte(std::uint8_t b) { out_.push_back(b); }

  template <typename T>
  void LittleEndian(T value) {
    // Lowest byte first, whatever the byte order of the machine: 0x01020304 is written as 04 03 02
    // 01. Callers pass unsigned types, so the shift brings in zeros.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  // Writes an unsigned LEB128, seven bits to a byte with the low bits first. For 300 the first
  // byte is 0x2C with the top bit set, 0xAC, and the remaining 2 ends it: AC 02. Zero skips the
  // loop and still writes one byte, so the form is the shortest one, as Reader::Size demands.
  void Size(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      FailEncoding("a count of " + std::to_string(size) + " (over 32 bits)", out_.size());
    }
    auto rest = static_cast<std::uint32_t>(size);
    while (rest >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(rest | 0x80));
      rest >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(rest));
  }

  void String(std::string_view text) {
    // Checked before the type byte is written, so the reported output offset is where this string
    // would have started.
    if (const std::size_t valid = ValidUtf8Prefix(text); valid != text.size()) {
      FailEncoding("a string with invalid UTF-8 at its byte " + std::to_string(valid), out_.size());
    }
    Byte(static_cast<std::uint8_t>(ValueTag::kString));
    Size(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }

  // Picks the Held overload for the type the value holds. Lists and maps come back here for their
  // items with `depth + 1`; the scalar overloads ignore the depth.
  void Value(const engine::Value& value, int depth) {
    std::visit([&](const auto& held) { Held(held, depth); }, value.storage());
  }

 private:
  void Held(std::monostate, int) { Byte(static_cast<std::uint8_t>(ValueTag::kNull)); }
  void Held(bool b, int) {
    Byte(static_cast<std::uint8_t>(b ? ValueTag::kTrue : ValueTag::kFalse));
  }
  void Held(std::int64_t i, int) {
    // The narrowest form is chosen by value: 2147483647 takes five bytes with its type byte,
    // 2147483648 takes nine. An int64 field read with a small number is therefore written back as
    // an int32.
    if (i >= std::numeric_limits<std::int32_t>::min() &&
        i <= std::numeric_limits<std::int32_t>::max()) {
      Byte(static_cast<std::uint8_t>(ValueTag::kInt32));
      // Through int32 to uint32, so a negative number keeps its two's complement bits: -1 becomes
      // FF FF FF FF.
      LittleEndian(static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
    } else {
      Byte(static_cast<std::uint8_t>(ValueTag::kInt64));
      LittleEndian(static_cast<std::uint64_t>(i));
    }
  }
  void Held(double d, int) {
    Byte(static_cast<std::uint8_t>(ValueTag::kDouble));
    // The bits are copied rather than the number converted, so negative zero stays negative zero.
    LittleEndian(std::bit_cast<std::uint64_t>(d));
  }
  void Held(const std::string& s, int) { String(s); }
  void Held(const ValueList& list, int depth) {
    Enter(depth);
    Byte(static_cast<std::uint8_t>(ValueTag::kList));
    Size(list.size());
    for (const engine::Value& item : list) {
      Value(item, depth + 1);
    }
  }
  // Writes the entries in the order they are stored. Keys are checked one at a time as the entries
  // go out, so a bad key can be found after part of the map is written; the exception then makes
  // the caller drop the output.
  void Held(const ValueMap& map, int depth) {
    Enter(depth);
    // Taken before the type byte, so that both key faults point at the beginning of the map and
    // not at the entry.
    const std::size_t start = out_.size();
    Byte(static_cast<std::uint8_t>(ValueTag::kMap));
    Size(map.size());
    // Holds views of the keys in `map`, which does not change while it is written. Stays empty for
    // maps small enough for the linear scan.
    std::unordered_set<std::string_view> seen;
    if (map.size() > kLinearKeyScanLimit) {
      seen.reserve(map.size());
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
      const std::string* key = map[i].first.as<std::string>();
      if (key == nullptr) {
        FailEncoding("map entry " + std::to_string(i) + ": its key is not a string", start);
      }
      bool repeated = false;
      if (map.size() > kLinearKeyScanLimit) {
        repeated = !seen.insert(*key).second;
      } else {
        for (std::size_t k = 0; k < i && !repeated; ++k) {
          // Not null: the rounds before this one refused entries without a string key.
          repeated = *map[k].first.as<std::string>() == *key;
        }
      }
      if (repeated) {
        FailEncoding("map entry " + std::to_string(i) + ": its key is repeated", start);
      }
      String(*key);
      Value(map[i].second, depth + 1);
    }
  }

  // `depth` counts the lists and maps around the one being entered.
  void Enter(int depth) {
    // The outermost list or map has depth 0, so 64 levels pass (depths 0 to 63) and the 65th is
    // refused.
    if (depth >= kMaxDepth) {
      FailEncoding("lists and maps nested deeper than " + std::to_string(kMaxDepth), out_.size());
    }
  }

  // Owned by the caller and must outlive the writer.
  Bytes& out_;
};

// A cursor over bytes it does not own. The position moves forward only after a check that enough
// input is left, so it never passes the end and left() cannot wrap around. The `what` arguments
// only name the item in fault messages.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }

  std::uint8_t Byte(const char* what) {
    if (left() == 0) {
      Fail(std::string("truncated input: missing ") + what, at_);
    }
    return bytes_[at_++];
  }

  // An unsigned LEB128 of at most 32 bits in its shortest form.
  std::uint32_t Size(const char* what) {
    const std::size_t start = at_;
    // Five groups of seven bits make 35, so the sum is kept in 64 bits and checked against 32 at
    // the end.
    std::uint64_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (left() == 0) {
        Fail(std::string("truncated input: cut-off varint ") + what, start);
      }
      const std::uint8_t b = bytes_[at_++];
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        // A last byte of zero adds nothing, so a shorter form exists: 80 00 is refused, while a
        // lone 00 is the proper zero.
        if (b == 0 && i > 0) {
          Fail(std::string("overlong varint ") + what, start);
        }
        // Only a fifth byte can get here: FF FF FF FF 0F is the largest 32-bit number, and the
        // same with 1F last is too big.
        if (result > std::numeric_limits<std::uint32_t>::max()) {
          Fail(std::string("varint ") + what + " exceeds 32 bits", start);
        }
        return static_cast<std::uint32_t>(result);
      }
    }
    Fail(std::string("varint ") + what + " longer than 5 bytes", start);
  }

  template <typename T>
  T LittleEndian(const char* what) {
    if (left() < sizeof(T)) {
      Fail(std::string("truncated input: ") + what + " needs " + std::to_string(sizeof(T)) +
               " bytes, " + std::to_string(left()) + " left",
           at_);
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Widened to T before the shift; a byte would otherwise be promoted to int, too narrow for
      // the upper half of a 64-bit number.
      value |= static_cast<T>(bytes_[at_ + i]) << (8 * i);
    }
    at_ += sizeof(T);
    return value;
  }

  // The payload of a string whose type byte was read already; a view into
  // the input.
  std::string_view StringBody() {
    const std::size_t start = at_;
    const std::uint32_t size = Size("string length");
    if (size > left()) {
      Fail("truncated input: string of " + std::to_string(size) + " bytes with " +
               std::to_string(left()) + " left",
           start);
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    if (const std::size_t valid = ValidUtf8Prefix(text); valid != text.size()) {
      // Points at the first byte that is not valid, not at the start of the string.
      Fail("invalid UTF-8 in string", at_ + valid);
    }
    at_ += size;
    return text;
  }

  std::string_view String(const char* what) {
    const std::size_t start = at_;
    const std::uint8_t tag = Byte(what);
    if (tag != static_cast<std::uint8_t>(ValueTag::kString)) {
      Fail(std::string(what) + " is not a string (type byte " + std::to_string(tag) + ")", start);
    }
    return StringBody();
  }

  // `depth` counts the lists and maps around the value. Recursion is bounded
  // by kMaxDepth, and every allocation by the bytes left.
  engine::Value Value(int depth) {
    // List and Map get this position because the type byte is already consumed when they run, and
    // a nesting fault should name it.
    const std::size_t start = at_;
    const std::uint8_t tag = Byte("type byte");
    switch (static_cast<ValueTag>(tag)) {
      case ValueTag::kNull:
        return {};
      case ValueTag::kTrue:
        return true;
      case ValueTag::kFalse:
        return false;
      case ValueTag::kInt32:
        // The step through int32 restores the sign before widening: FF FF FF FF gives -1, not
        // 4294967295.
        return static_cast<std::int64_t>(
            static_cast<std::int32_t>(LittleEndian<std::uint32_t>("int32")));
      case ValueTag::kInt64:
        return static_cast<std::int64_t>(LittleEndian<std::uint64_t>("int64"));
      case ValueTag::kDouble:
        return std::bit_cast<double>(LittleEndian<std::uint64_t>("double"));
      case ValueTag::kString:
        // Copied, so the decoded value does not refer to the input.
        return std::string(StringBody());
      case ValueTag::kList:
        return List(depth, start);
      case ValueTag::kMap:
        return Map(depth, start);
    }
    // A byte that matches no ValueTag falls out of the switch. Fail does not return, so no value
    // is needed here.
    Fail("unknown type byte " + std::to_string(tag), start);
  }

 private:
  void Enter(int depth, std::size_t start) {
    if (depth >= kMaxDepth) {
      Fail("lists and maps nested deeper than " + std::to_string(kMaxDepth), start);
    }
  }

  ValueList List(int depth, std::size_t start) {
    Enter(depth, start);
    const std::size_t count_at = at_;
    const std::uint32_t count = Size("list count");
    // Each item takes at least its type byte.
    if (count > left()) {
      Fail("list of " + std::to_string(count) + " items with only " + std::to_string(left()) +
               " bytes left",
           count_at);
    }
    ValueList list;
    // Follows the count check above on purpose: a few bytes that claim billions of items are
    // refused before memory is reserved for them.
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      list.push_back(Value(depth + 1));
    }
    return list;
  }

  ValueMap Map(int depth, std::size_t start) {
    Enter(depth, start);
    const std::size_t count_at = at_;
    const std::uint32_t count = Size("map count");
    // With 8 bytes left at most 8 / 3 = 2 entries can follow, so a count of 3 is refused at once.
    // Dividing what is left cannot overflow, as multiplying the count might.
    if (count > left() / kMinMapEntryBytes) {
      Fail("map of " + std::to_string(count) + " entries with only " + std::to_string(left()) +
               " bytes left",
           count_at);
    }
    ValueMap map;
    map.reserve(count);
    // Views into the input, which outlives the decoding.
    std::unordered_set<std::string_view> seen;
    if (count > kLinearKeyScanLimit) {
      seen.reserve(count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // Position of the key's type byte, for the fault on a repeated key.
      const std::size_t key_at = at_;
      const std::string_view key = String("map key");
      bool repeated = false;
      if (count > kLinearKeyScanLimit) {
        repeated = !seen.insert(key).second;
      } else {
        for (std::size_t k = 0; k < i && !repeated; ++k) {
          // Each stored key was built from a string below, so the pointer is not null.
          repeated = *map[k].first.as<std::string>() == key;
        }
      }
      if (repeated) {
        Fail("repeated map key", key_at);
      }
      engine::Value name{std::string(key)};
      engine::Value item = Value(depth + 1);
      map.emplace_back(std::move(name), std::move(item));
    }
    return map;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Without this, extra bytes behind a complete value would be silently ignored.
void ExpectEnd(const Reader& reader, const char* what) {
  if (reader.left() != 0) {
    Fail(std::string("trailing bytes after the ") + what, reader.offset());
  }
}

}  // namespace

Bytes EncodeValue(const Value& value) {
  Bytes out;
  Writer(out).Value(value, 0);
  return out;
}

// The input must be exactly one value; empty input is refused for lack of a type byte.
Value DecodeValue(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Value value = reader.Value(0);
  ExpectEnd(reader, "value");
  return value;
}

// The name is written as a full string value, type byte included. A call of "listen" with null
// arguments is 06 06, the six letters, then 00.
Bytes StandardMethodCodec::EncodeMethodCall(const MethodCallMessage& call) const {
  Bytes out;
  Writer writer(out);
  writer.String(call.method);
  writer.Value(call.arguments, 0);
  return out;
}

MethodCallMessage StandardMethodCodec::DecodeMethodCall(std::span<const std::uint8_t> bytes) const {
  Reader reader(bytes);
  MethodCallMessage call;
  call.method = std::string(reader.String("method name"));
  call.arguments = reader.Value(0);
  ExpectEnd(reader, "method call");
  return call;
}

Bytes StandardMethodCodec::EncodeSuccessEnvelope(const Value& result) const {
  Bytes out;
  Writer writer(out);
  writer.Byte(static_cast<std::uint8_t>(EnvelopeTag::kSuccess));
  writer.Value(result, 0);
  return out;
}

// All three parts are written even when empty or null, since the decoder reads them by position.
// An empty code still takes two bytes, 06 00.
Bytes StandardMethodCodec::EncodeErrorEnvelope(const MethodError& error) const {
  Bytes out;
  Writer writer(out);
  writer.Byte(static_cast<std::uint8_t>(EnvelopeTag::kError));
  writer.String(error.code);
  writer.String(error.message);
  writer.Value(error.details, 0);
  return out;
}

MethodResponse StandardMethodCodec::DecodeEnvelope(std::span<const std::uint8_t> bytes) const {
  // Cannot be mistaken for a cut-off envelope of another kind: success and error envelopes have at
  // least their type byte.
  if (bytes.empty()) {
    return MethodResponse::NotImplemented();
  }
  Reader reader(bytes);
  const std::uint8_t tag = reader.Byte("envelope type");
  MethodResponse response;
  switch (static_cast<EnvelopeTag>(tag)) {
    case EnvelopeTag::kSuccess:
      response = MethodResponse::Success(reader.Value(0));
      break;
    case EnvelopeTag::kError: {
      // Read in separate statements, because the order of the reads must match
      // EncodeErrorEnvelope.
      MethodError error;
      error.code = std::string(reader.String("error code"));
      error.message = std::string(reader.String("error message"));
      error.details = reader.Value(0);
      response = MethodResponse::Error(std::move(error));
      break;
    }
    default:
      Fail("unknown envelope type " + std::to_string(tag), 0);
  }
  ExpectEnd(reader, "envelope");
  return response;
}

// The inverse of DecodeEnvelope: "not implemented" has no envelope byte and leaves the switch to
// become an empty message.
Bytes StandardMethodCodec::EncodeResponse(const MethodResponse& response) const {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      return EncodeSuccessEnvelope(response.result);
    case MethodResponse::Kind::kError:
      return EncodeErrorEnvelope(response.error);
    case MethodResponse::Kind::kNotImplemented:
      break;
  }
  return {};
}

}  // namespace tarnivex::engine
