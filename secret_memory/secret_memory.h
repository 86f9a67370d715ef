// Clearing secrets (keys, profile texts, tokens, passwords) out of memory.
// Every deliverable wipes through these, so there is one way of doing it and
// it is one the optimiser cannot drop: explicit_bzero, which glibc promises
// to carry out even on a buffer that is freed right afterwards (a plain
// memset or std::fill there is a dead store the compiler may remove).
//
// A string or vector is wiped over its whole capacity, not only its size: a
// longer secret it held before may still lie past the end. Its buffer is
// kept (and left zeroed), so nothing is freed unwiped here. What a
// reallocation left behind earlier cannot be reached any more; code that
// builds a secret reserves its size first where it can.
#pragma once

#include <string.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnivex {

// Zeroes `size` bytes at `data`. Also for buffers from C libraries, such as
// a NUL-terminated text GLib hands out (`WipeBytes(text, strlen(text))`).
inline void WipeBytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) {
    ::explicit_bzero(data, size);
  }
}

// Zeroes every character `text` has room for and leaves it empty.
template <typename Char, typename Traits, typename Allocator>
void Wipe(std::basic_string<Char, Traits, Allocator>& text) noexcept {
  // Growing to the capacity never reallocates, and it makes the whole
  // buffer part of the string, so it may be written through data().
  text.resize(text.capacity());
  WipeBytes(text.data(), text.size() * sizeof(Char));
  text.clear();
}

// The same for a byte buffer (or one of any plain element type).
template <typename T, typename Allocator>
void Wipe(std::vector<T, Allocator>& buffer) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped bytewise");
  buffer.resize(buffer.capacity());
  WipeBytes(buffer.data(), buffer.size() * sizeof(T));
  buffer.clear();
}

// A fixed buffer, such as a read buffer on the stack.
template <typename T, std::size_t N>
void Wipe(T (&buffer)[N]) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped bytewise");
  WipeBytes(buffer, sizeof buffer);
}

// Wipes the text if there is one, and leaves the optional empty.
template <typename Text>
void Wipe(std::optional<Text>& text) noexcept {
  if (text.has_value()) {
    Wipe(*text);
    text.reset();
  }
}

// Wipes a secret on every way out of the scope it is declared in, a throw
// included:
//
//   std::string key = ReadKey();
//   const WipeOnExit wipe_key(key);
//
// Declared after the secret, so it runs before the secret's own destructor
// frees the buffer.
template <typename Secret>
class WipeOnExit {
 public:
  explicit WipeOnExit(Secret& secret) noexcept : secret_(secret) {}
  ~WipeOnExit() { Wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Secret& secret_;
};

}  // namespace tarnivex
