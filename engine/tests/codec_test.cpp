// The standard codec: what goes in comes out bit for bit, the bytes on the
// wire are the ones the format fixes, and hostile input is refused with the
// offset of the fault rather than crashing or allocating without bound.
#include "codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace tarnivex::engine {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Takes ints so that hex literals, characters and a computed count can share one braced list
// without a narrowing error. The cast keeps the low eight bits, so entries should lie within 0 to
// 255.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// `levels` lists (or single-entry maps) around a null.
Value NestedLists(int levels) {
  // Starts from null and wraps once per pass: 0 levels give null, 2 give [[null]]. The depth limit
  // is tested on both sides with kMaxDepth and kMaxDepth + 1.
  Value v;
  for (int i = 0; i < levels; ++i) {
    v = Value(ValueList{std::move(v)});
  }
  return v;
}
Value NestedMaps(int levels) {
  Value v;
  for (int i = 0; i < levels; ++i) {
    // The empty key keeps each level at four bytes on the wire, 08 01 06 00, which the offset of
    // the "too deep" map case relies on.
    v = Value(ValueMap{{"", std::move(v)}});
  }
  return v;
}

// A map of `distinct` one-letter keys ("a", "b", ...), then "a" again when
// `repeat_first`: big enough to leave the small-map path of the key check.
Value LettersMap(int distinct, bool repeat_first) {
  // A ValueMap is a sequence of pairs and accepts the same key twice, so a repeat can be built
  // here and is left for the encoder to find. Up to 26 keys stay within the letters; 17 run from
  // "a" to "q".
  ValueMap map;
  for (int i = 0; i < distinct; ++i) {
    map.emplace_back(std::string(1, static_cast<char>('a' + i)), Value());
  }
  if (repeat_first) {
    map.emplace_back("a", Value());
  }
  return map;
}
Bytes LettersMapBytes(int distinct, bool repeat_first) {
  // Must mirror LettersMap entry for entry. The header is two bytes as long as the count is below
  // 128, and each entry is four: string type, length 1, the letter, null. Entry n, counted from
  // zero, thus starts at 2 + 4n.
  const int count = distinct + (repeat_first ? 1 : 0);
  Bytes out = B({0x08, count});
  for (int i = 0; i < count; ++i) {
    const int letter = i < distinct ? 'a' + i : 'a';
    out.insert(out.end(), {0x06, 0x01, static_cast<std::uint8_t>(letter), 0x00});
  }
  return out;
}

// Doubles are compared through their bits because == can't do it: a NaN differs from itself, and
// -0.0 equals 0.0.
std::uint64_t Bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// The message of the CodecError `decode` throws, or "<accepted>".
template <typename F>
std::string RefusalOf(F&& decode) {
  // Catches CodecError alone, so another exception type escapes and fails the test. The text for
  // an accepted input lacks the "codec: " prefix, so ExpectRefusals reports a wrongly accepted
  // input like a wrong message.
  try {
    decode();
  } catch (const CodecError& e) {
    return e.what();
  }
  return "<accepted>";
}

Value SaveProfileLike() {
  return ValueMap{
      {"environment", "pilot"},
      {"dnsServers", ValueList{"10.8.0.1", "10.8.0.2"}},
      {"awgParameters", ValueMap{{"Jc", "4"}, {"Jmin", "40"}, {"H4", "4"}}},
      {"mtu", 1420},
  };
}

TEST(Codec, RoundTripsEveryTypeAndNesting) {
  constexpr auto i32 = std::numeric_limits<std::int32_t>();
  constexpr auto i64 = std::numeric_limits<std::int64_t>();
  // The integers sit on both sides of the 32-bit limits, where the encoding changes width. The
  // string with a NUL needs its length, 10, spelled out, or construction would stop after "nul".
  // The 200-character string and the 300-element list have lengths above 127, which take a second
  // length byte, and the nested values sit exactly at the permitted depth.
  const std::vector<Value> values = {
      Value(),
      true,
      false,
      0,
      -1,
      std::int64_t{i32.max()},
      std::int64_t{i32.min()},
      std::int64_t{i32.max()} + 1,
      std::int64_t{i32.min()} - 1,
      i64.max(),
      i64.min(),
      0.5,
      -1e300,
      "",
      "plain",
      std::string("nul\0inside", 10),
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF",  // é € 𝄞 U+10FFFF
      std::string(200, 'x'),
      ValueList{},
      ValueMap{},
      ValueList{ValueList{}, ValueMap{}, "", ValueList{Value(ValueList{1})}},
      ValueMap{{"z", 1}, {"a", 2}, {"m", ValueMap{{"y", Value()}, {"b", ValueList{}}}}},
      SaveProfileLike(),
      ValueList(300, Value(7)),
      NestedLists(kMaxDepth),
      NestedMaps(kMaxDepth),
  };
  for (const Value& value : values) {
    const Bytes encoded = EncodeValue(value);
    const Value decoded = DecodeValue(encoded);
    // The loop variable is a reference into the vector, so subtracting the start gives the index
    // of the failing value; a copy would make this meaningless.
    EXPECT_EQ(decoded, value) << "value #" << (&value - values.data());
    // Compares bytes as well as values, so a difference that value equality might not show still
    // fails.
    EXPECT_EQ(EncodeValue(decoded), encoded) << "value #" << (&value - values.data());
  }
  // Insertion order, not sorted order, comes back.
  const Value decoded = DecodeValue(EncodeValue(ValueMap{{"z", 1}, {"a", 2}}));
  EXPECT_EQ(*decoded.as<ValueMap>()->front().first.as<std::string>(), "z");
}

TEST(Codec, DoublesKeepEveryBit) {
  const std::vector<std::uint64_t> patterns = {
      Bits(0.0),
      Bits(-0.0),
      Bits(std::numeric_limits<double>::infinity()),
      Bits(-std::numeric_limits<double>::infinity()),
      Bits(std::numeric_limits<double>::denorm_min()),
      0x7FF8000000000000,  // the quiet NaN
      0x7FF8000000000123,  // quiet NaN with a payload
      0xFFF0000000000001,  // negative signalling NaN
  };
  for (std::uint64_t bits : patterns) {
    // The pattern goes in and comes out by bit_cast, with no arithmetic on the way: an operation
    // on a signalling NaN would typically set its quiet bit and change the pattern.
    const Value decoded = DecodeValue(EncodeValue(std::bit_cast<double>(bits)));
    // Stops the test on a wrong type, because the next line dereferences the pointer that
    // as<double>() returns.
    ASSERT_TRUE(decoded.is<double>());
    EXPECT_EQ(Bits(*decoded.as<double>()), bits) << std::hex << bits;
  }
}

TEST(Codec, WritesTheFixedWireBytes) {
  // Numbers are little-endian: 2147483648 is 0x80000000, one past the 32-bit maximum, so it takes
  // type 0x04 and eight bytes, 00 00 00 80 and four zeros. Lengths carry seven bits per byte,
  // lowest first, with the high bit meaning more follows: 300 is AC 02, as 0x2C + 2 * 128 = 44 +
  // 256. Map entries stay in insertion order, "b" before "a".
  const struct {
    Value value;
    Bytes bytes;
  } cases[] = {
      {Value(), B({0x00})},
      {true, B({0x01})},
      {false, B({0x02})},
      {1, B({0x03, 0x01, 0x00, 0x00, 0x00})},
      {-1, B({0x03, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::int64_t{2147483648}, B({0x04, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})},
      {std::int64_t{-2147483649}, B({0x04, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF})},
      {1.0, B({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})},
      {-0.0, B({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80})},
      {"", B({0x06, 0x00})},
      {"\xC3\xA9", B({0x06, 0x02, 0xC3, 0xA9})},
      {std::string(128, 'a'), Cat({B({0x06, 0x80, 0x01}), Bytes(128, 'a')})},
      {ValueList{}, B({0x07, 0x00})},
      {ValueList{1, "a"}, B({0x07, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x61})},
      {ValueList(300, Value()), Cat({B({0x07, 0xAC, 0x02}), Bytes(300, 0x00)})},
      {ValueMap{}, B({0x08, 0x00})},
      {ValueMap{{"b", Value()}, {"a", true}},
       B({0x08, 0x02, 0x06, 0x01, 0x62, 0x00, 0x06, 0x01, 0x61, 0x01})},
  };
  for (const auto& c : cases) {
    // Checked in both directions against fixed bytes. A round trip alone would still pass if
    // encoder and decoder shared the same mistake.
    EXPECT_EQ(EncodeValue(c.value), c.bytes) << "case #" << (&c - cases);
    EXPECT_EQ(DecodeValue(c.bytes), c.value) << "case #" << (&c - cases);
  }
  // A 64-bit field holding a small number is accepted, as an int64 like any.
  EXPECT_EQ(DecodeValue(B({0x04, 0x05, 0, 0, 0, 0, 0, 0, 0})), Value(5));

  const StandardMethodCodec codec;
  // A call has no header of its own: the method name is written as a string value and the
  // arguments follow directly.
  EXPECT_EQ(codec.EncodeMethodCall({"ping", Value()}), B({0x06, 0x04, 'p', 'i', 'n', 'g', 0x00}));
  // The first byte tells the envelopes apart: 0x00 is followed by one value, 0x01 by code, message
  // and details. "Not implemented" is the empty reply, with no first byte at all.
  EXPECT_EQ(codec.EncodeSuccessEnvelope(7), B({0x00, 0x03, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(codec.EncodeErrorEnvelope({"E", "m", Value()}),
            B({0x01, 0x06, 0x01, 'E', 0x06, 0x01, 'm', 0x00}));
  EXPECT_EQ(codec.EncodeResponse(MethodResponse::Success(7)), codec.EncodeSuccessEnvelope(7));
  EXPECT_EQ(codec.EncodeResponse(MethodResponse::Error({"E", "m", Value()})),
            codec.EncodeErrorEnvelope({"E", "m", Value()}));
  EXPECT_EQ(codec.EncodeResponse(MethodResponse::NotImplemented()), Bytes{});
}

TEST(Codec, MethodCallsAndEnvelopesRoundTrip) {
  const StandardMethodCodec codec;
  const MethodCallMessage call =
      codec.DecodeMethodCall(codec.EncodeMethodCall({"saveProfile", SaveProfileLike()}));
  EXPECT_EQ(call.method, "saveProfile");
  EXPECT_EQ(call.arguments, SaveProfileLike());

  const MethodResponse success = codec.DecodeEnvelope(codec.EncodeSuccessEnvelope(ValueList{1}));
  EXPECT_EQ(success.kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(success.result, Value(ValueList{1}));

  const MethodResponse error =
      codec.DecodeEnvelope(codec.EncodeErrorEnvelope({"NO_PROFILE", "\xE2\x82\xAC", "details"}));
  EXPECT_EQ(error.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(error.error.code, "NO_PROFILE");
  EXPECT_EQ(error.error.message, "\xE2\x82\xAC");
  EXPECT_EQ(error.error.details, Value("details"));

  // Empty input is valid here, unlike for a value or a method call, where a missing first byte is
  // an error.
  EXPECT_EQ(codec.DecodeEnvelope({}).kind, MethodResponse::Kind::kNotImplemented);
}

// Each case names the offset its refusal must report.
struct Malformed {
  const char* what;
  Bytes bytes;
  // Counted from zero over the whole input. It points at the start of the faulty item, which may
  // lie before the byte that gave it away.
  std::size_t offset;
};

void ExpectRefusals(const std::vector<Malformed>& cases, auto decode) {
  for (const Malformed& c : cases) {
    const std::string refusal = RefusalOf([&] { decode(c.bytes); });
    EXPECT_THAT(refusal, StartsWith("codec: ")) << c.what;
    // The fixed words before the number matter: with the digits alone, an expected 1 would also
    // accept a message ending in 21.
    EXPECT_THAT(refusal, EndsWith(" at byte " + std::to_string(c.offset))) << c.what;
  }
}

// Every cut of a valid encoding is refused, from the empty input on.
void ExpectEveryPrefixRefused(const Bytes& valid, std::size_t from, auto decode) {
  // Stops one short of the full length, since the whole encoding is valid. The caller picks the
  // first cut: 0 for values and calls, 1 for envelopes, whose empty form has a meaning. The kind
  // of exception is checked here, not the offset.
  for (std::size_t length = from; length < valid.size(); ++length) {
    const Bytes prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(decode(prefix), CodecError) << "prefix of " << length << " bytes";
  }
}

// A bad UTF-8 sequence is reported at its lead byte: F0 9F 98 41 starts at 2 and gives 2, although
// 0x41 at 5 is what breaks it. A repeated key is reported at the type byte of the second copy:
// after a two-byte header and one four-byte entry that is 6, and after 17 entries 2 + 4 * 17 = 70.
// Each list level takes two bytes, so the first list too many starts at 2 * kMaxDepth.
TEST(Codec, RefusesMalformedValuesAtTheFaultyByte) {
  // Count faults are reported at the count, before elements are read. A varint ending in 0x10
  // after four 0x80 bytes means 16 * 2^28 = 2^32, one past 32 bits. A count of 2^32-1 fits the
  // field but not the input, since an element takes at least one byte. A map entry needs at least
  // three, two for an empty key and one for the value, so two entries need six bytes where four
  // remain.
  ExpectRefusals(
      {
          {"unknown type byte", B({0x09}), 0},
          {"unknown type byte in a list", B({0x07, 0x01, 0xFF}), 2},
          {"overlong varint", B({0x06, 0x81, 0x00, 0x61}), 1},
          {"overlong five-byte zero", B({0x07, 0x80, 0x80, 0x80, 0x80, 0x00}), 1},
          {"varint of six bytes", B({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 1},
          {"varint past 32 bits", B({0x06, 0x80, 0x80, 0x80, 0x80, 0x10}), 1},
          {"list count of 2^32-1", B({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 1},
          {"list count beyond input", B({0x07, 0x03, 0x00, 0x00}), 1},
          {"map count beyond input", B({0x08, 0x02, 0x06, 0x00, 0x00, 0x00}), 1},
          {"string beyond input", B({0x06, 0x05, 0x61}), 1},
          {"lone continuation byte", B({0x06, 0x01, 0x80}), 2},
          {"overlong two-byte form", B({0x06, 0x02, 0xC0, 0xAF}), 2},
          {"overlong three-byte form", B({0x06, 0x03, 0xE0, 0x80, 0xAF}), 2},
          {"overlong four-byte form", B({0x06, 0x04, 0xF0, 0x80, 0x80, 0xAF}), 2},
          {"surrogate", B({0x06, 0x03, 0xED, 0xA0, 0x80}), 2},
          {"above U+10FFFF", B({0x06, 0x04, 0xF4, 0x90, 0x80, 0x80}), 2},
          {"lead byte F5", B({0x06, 0x04, 0xF5, 0x80, 0x80, 0x80}), 2},
          {"sequence cut by the string's end", B({0x06, 0x03, 0x61, 0xE2, 0x82}), 3},
          {"bad continuation", B({0x06, 0x04, 0xF0, 0x9F, 0x98, 0x41}), 2},
          {"invalid UTF-8 in a key", B({0x08, 0x01, 0x06, 0x01, 0xFF, 0x00}), 4},
          {"integer key", B({0x08, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00}), 2},
          {"null key", B({0x08, 0x01, 0x00, 0x00, 0x00}), 2},
          {"repeated key", B({0x08, 0x02, 0x06, 0x01, 0x61, 0x00, 0x06, 0x01, 0x61, 0x01}), 6},
          {"repeated key in a large map", LettersMapBytes(17, true), 2 + 4 * 17},
          {"lists one level too deep", Cat({Repeat(B({0x07, 0x01}), kMaxDepth + 1), B({0x00})}),
           2 * kMaxDepth},
          {"maps one level too deep",
           Cat({Repeat(B({0x08, 0x01, 0x06, 0x00}), kMaxDepth + 1), B({0x00})}), 4 * kMaxDepth},
          {"trailing byte", B({0x00, 0x00}), 1},
          {"trailing byte after an int", B({0x03, 0x01, 0x00, 0x00, 0x00, 0xFF}), 5},
      },
      [](const Bytes& b) { DecodeValue(b); });

  // Holds each of the nine type bytes, 0x00 to 0x08, so the cuts fall inside every kind of
  // payload; 1 << 40 is there to force the 64-bit form.
  ExpectEveryPrefixRefused(EncodeValue(ValueMap{
                               {"list", ValueList{1, std::int64_t{1} << 40, -2.5, "\xC3\xA9",
                                                  Value(), true, false, ValueList{}}},
                               {"empty", ValueMap{}},
                               {"", ""},
                           }),
                           0, [](const Bytes& b) { DecodeValue(b); });
}

TEST(Codec, RefusesMalformedMethodCallsAndEnvelopes) {
  const StandardMethodCodec codec;
  const auto decode_call = [&](const Bytes& b) { codec.DecodeMethodCall(b); };
  const auto decode_envelope = [&](const Bytes& b) { codec.DecodeEnvelope(b); };

  // Where the input ends in place of an expected value, the offset is the input's length: 06 01 61
  // is a complete name "a", and the missing arguments are reported at 3.
  ExpectRefusals(
      {
          {"empty call", B({}), 0},
          {"method name not a string", B({0x00, 0x00}), 0},
          {"method name not UTF-8", B({0x06, 0x01, 0x80, 0x00}), 2},
          {"arguments missing", B({0x06, 0x01, 0x61}), 3},
          {"arguments of unknown type", B({0x06, 0x01, 0x61, 0x09}), 3},
          {"trailing byte", B({0x06, 0x01, 0x61, 0x00, 0x00}), 4},
      },
      decode_call);
  ExpectEveryPrefixRefused(codec.EncodeMethodCall({"saveProfile", SaveProfileLike()}), 0,
                           decode_call);

  // With an empty code and an empty message, each two bytes long, the fields of an error start at
  // fixed places: code at 1, message at 3, details at 5. The last case adds the map header and two
  // entries, 5 + 2 + 4 * 2 = 15, where the second "a" begins.
  ExpectRefusals(
      {
          {"unknown envelope type", B({0x02, 0x00}), 0},
          {"success without a value", B({0x00}), 1},
          {"success with a trailing byte", B({0x00, 0x00, 0x00}), 2},
          {"code not a string", B({0x01, 0x00, 0x06, 0x00, 0x00}), 1},
          {"message not a string", B({0x01, 0x06, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00}), 3},
          {"details missing", B({0x01, 0x06, 0x00, 0x06, 0x00}), 5},
          {"error with a trailing byte", B({0x01, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00}), 6},
          {"repeated key in details",
           Cat({B({0x01, 0x06, 0x00, 0x06, 0x00}), LettersMapBytes(2, true)}), 5 + 2 + 4 * 2},
      },
      decode_envelope);
  // The empty prefix is a valid "not implemented", so cuts start at one byte.
  ExpectEveryPrefixRefused(codec.EncodeSuccessEnvelope(SaveProfileLike()), 1, decode_envelope);
  ExpectEveryPrefixRefused(codec.EncodeErrorEnvelope({"E", "\xC3\xA9", ValueList{1}}), 1,
                           decode_envelope);
}

TEST(Codec, RefusesToEncodeWhatItWouldRefuseToDecode) {
  // The bytes ED A0 80 would decode to U+D800, which UTF-8 doesn't allow. The leading "ok" puts
  // the fault past the start of the string.
  const std::string bad_utf8 = "ok\xED\xA0\x80";  // a surrogate
  // Mirrors what the decoder refuses: text, keys, repeats and depth. The last entry shows that
  // lists and maps share one depth count, as one list around kMaxDepth maps is a level too many.
  // The second entry is reused by index further down, so the order of the first two matters.
  const Value unencodable[] = {
      bad_utf8,
      ValueList{1, ValueList{bad_utf8}},
      ValueMap{{bad_utf8, 1}},
      ValueMap{{1, "integer key"}},
      ValueMap{{Value(), "null key"}},
      ValueMap{{"a", 1}, {"b", 2}, {"a", 3}},
      LettersMap(17, true),
      NestedLists(kMaxDepth + 1),
      NestedMaps(kMaxDepth + 1),
      ValueList{NestedMaps(kMaxDepth)},
  };
  for (const Value& value : unencodable) {
    EXPECT_THROW(EncodeValue(value), CodecError) << "value #" << (&value - unencodable);
  }
  // A large map without repeats still encodes.
  EXPECT_EQ(EncodeValue(LettersMap(17, false)), LettersMapBytes(17, false));

  const StandardMethodCodec codec;
  // The list whose bad string sits two levels down, so the calls below show that a fault deep
  // inside an argument, result or details value stops the whole message.
  const Value bad = unencodable[1];
  // Each call spoils one field and keeps the others valid, so a field that went unchecked would
  // show up as its own failure.
  EXPECT_THROW(codec.EncodeMethodCall({bad_utf8, Value()}), CodecError);
  EXPECT_THROW(codec.EncodeMethodCall({"m", bad}), CodecError);
  EXPECT_THROW(codec.EncodeSuccessEnvelope(bad), CodecError);
  EXPECT_THROW(codec.EncodeErrorEnvelope({bad_utf8, "", Value()}), CodecError);
  EXPECT_THROW(codec.EncodeErrorEnvelope({"E", bad_utf8, Value()}), CodecError);
  EXPECT_THROW(codec.EncodeErrorEnvelope({"E", "m", bad}), CodecError);
  EXPECT_THROW(codec.EncodeResponse(MethodResponse::Success(bad)), CodecError);
}

}  // namespace
}  // namespace tarnivex::engine
