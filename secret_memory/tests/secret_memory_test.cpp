// The wipe helpers. Strings and buffers come from an allocator that
// remembers every block it handed out and looks at each one when it comes
// back, so a test sees the very bytes a secret lay in: while the owner still
// holds them, and at the moment they are freed.
#include "secret_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnivex {
namespace {

constexpr std::string_view kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

bool AllZero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

// The blocks a TrackingAllocator has out, and how many came back with a
// byte that was not zero.
struct Heap {
  std::map<const void*, std::size_t> live;
  int returned = 0;
  int returnedDirty = 0;

  bool LiveBlocksAreZero() const {
    return std::all_of(live.begin(), live.end(),
                       [](const auto& block) { return AllZero(block.first, block.second); });
  }
};

template <typename T>
struct TrackingAllocator {
  using value_type = T;

  explicit TrackingAllocator(Heap* heap) : heap(heap) {}
  template <typename U>
  TrackingAllocator(const TrackingAllocator<U>& other) : heap(other.heap) {}

  T* allocate(std::size_t count) {
    T* block = std::allocator<T>().allocate(count);
    heap->live[block] = count * sizeof(T);
    return block;
  }
  void deallocate(T* block, std::size_t count) {
    ++heap->returned;
    if (!AllZero(block, count * sizeof(T)))
      ++heap->returnedDirty;
    heap->live.erase(block);
    std::allocator<T>().deallocate(block, count);
  }
  template <typename U>
  bool operator==(const TrackingAllocator<U>& other) const {
    return heap == other.heap;
  }

  Heap* heap;
};

using TrackedString = std::basic_string<char, std::char_traits<char>, TrackingAllocator<char>>;
using TrackedBytes = std::vector<std::uint8_t, TrackingAllocator<std::uint8_t>>;

// --- Strings ---------------------------------------------------------------------

struct StringCase {
  const char* name;
  // Puts a secret into the string and leaves the string as the case has it.
  void (*fill)(TrackedString&);
};

void PrintTo(const StringCase& c, std::ostream* out) {
  *out << c.name;
}

class WipeStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(WipeStringTest, EveryByteTheStringOwnsIsZeroAndItIsEmpty) {
  Heap heap;
  {
    TrackedString text{TrackingAllocator<char>(&heap)};
    GetParam().fill(text);
    const char* const buffer = text.data();

    Wipe(text);

    EXPECT_TRUE(text.empty());
    // The buffer is kept: nothing went back to the heap unwiped.
    EXPECT_EQ(text.data(), buffer);
    EXPECT_EQ(heap.returnedDirty, 0);
    EXPECT_TRUE(heap.LiveBlocksAreZero());
    // Also a buffer inside the string object, which no allocator sees.
    EXPECT_TRUE(AllZero(buffer, text.capacity()));
  }
  EXPECT_EQ(heap.returnedDirty, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, WipeStringTest,
    ::testing::Values(StringCase{"ShortInsideTheObject", [](TrackedString& text) { text = "k3y"; }},
                      StringCase{"KeyOnTheHeap", [](TrackedString& text) { text = kKey; }},
                      // A shorter text written over a key leaves the key's tail in the
                      // buffer, past the string's end.
                      StringCase{"ShortenedAfterAKey",
                                 [](TrackedString& text) {
                                   text = kKey;
                                   text = "Address = ";
                                 }},
                      StringCase{"ClearedButNotWiped",
                                 [](TrackedString& text) {
                                   text = kKey;
                                   text.clear();
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WipeBytesTest, ZeroesExactlyTheRangeItIsGiven) {
  char buffer[] = "[key]secret[end]";
  WipeBytes(buffer + 5, 6);
  EXPECT_EQ(std::string_view(buffer, 5), "[key]");
  EXPECT_TRUE(AllZero(buffer + 5, 6));
  EXPECT_EQ(std::string_view(buffer + 11), "[end]");
}

TEST(WipeBytesTest, ShrunkByteBufferIsZeroOverItsWholeCapacity) {
  Heap heap;
  {
    TrackedBytes bytes{TrackingAllocator<std::uint8_t>(&heap)};
    bytes.assign(kKey.begin(), kKey.end());
    bytes.resize(4);

    Wipe(bytes);

    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(heap.live.size(), 1u);
    EXPECT_TRUE(heap.LiveBlocksAreZero());
  }
  EXPECT_EQ(heap.returned, 1);
  EXPECT_EQ(heap.returnedDirty, 0);
}

TEST(WipeBytesTest, FixedBufferIsZeroOnceItsGuardIsGone) {
  char buffer[64];
  kKey.copy(buffer, sizeof buffer);
  { const WipeOnExit wipe(buffer); }
  EXPECT_TRUE(AllZero(buffer, sizeof buffer));
}

TEST(WipeOptionalTest, HeldTextIsWipedAndTheOptionalEmptied) {
  Heap heap;
  std::optional<TrackedString> token(std::in_place, kKey, TrackingAllocator<char>(&heap));

  Wipe(token);

  EXPECT_FALSE(token.has_value());
  EXPECT_EQ(heap.returned, 1);
  EXPECT_EQ(heap.returnedDirty, 0);
}

// --- The scope guard ---------------------------------------------------------------

struct GuardCase {
  const char* name;
  bool guarded;
  bool throws;
  int returnedDirty;
};

void PrintTo(const GuardCase& c, std::ostream* out) {
  *out << c.name;
}

class WipeOnExitScopeTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(WipeOnExitScopeTest, SecretIsZeroWhenItsScopeFreesIt) {
  const GuardCase& c = GetParam();
  Heap heap;
  bool thrown = false;
  try {
    TrackedString secret(kKey, TrackingAllocator<char>(&heap));
    std::optional<WipeOnExit<TrackedString>> guard;
    if (c.guarded)
      guard.emplace(secret);
    if (c.throws)
      throw std::runtime_error("the call failed");
  } catch (const std::runtime_error&) {
    thrown = true;
  }

  EXPECT_EQ(thrown, c.throws);
  EXPECT_EQ(heap.returned, 1);
  EXPECT_EQ(heap.returnedDirty, c.returnedDirty);
}

INSTANTIATE_TEST_SUITE_P(Exits, WipeOnExitScopeTest,
                         ::testing::Values(GuardCase{"Normal", true, false, 0},
                                           GuardCase{"Thrown", true, true, 0},
                                           // The fixture sees a key freed unwiped.
                                           GuardCase{"WithoutGuard", false, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WipeOnExitTest, SecretThatOutlivesTheGuardIsEmptyAndZeroAfterAThrow) {
  Heap heap;
  TrackedString profile(kKey, TrackingAllocator<char>(&heap));
  try {
    const WipeOnExit wipe(profile);
    throw std::runtime_error("the tunnel did not start");
  } catch (const std::runtime_error&) {
  }

  EXPECT_TRUE(profile.empty());
  EXPECT_EQ(heap.live.size(), 1u);
  EXPECT_TRUE(heap.LiveBlocksAreZero());
}

}  // namespace
}  // namespace tarnivex
