// Reads a child's output line by line from a pipe, with a bound on the
// length of a line and a cancellation that ends the wait for more.
#pragma once

#include <cstddef>
#include <string>

#include "cancellation.h"

namespace tarnivex::vpnd {

class LineReader {
 public:
  enum class Result { kLine, kEnd, kTooLong, kCancelled };

  LineReader(int fd, const Cancellation& cancel, std::size_t maxLineBytes)
      : fd_(fd), cancel_(cancel), maxLineBytes_(maxLineBytes) {}

  // The next line, without its line feed. A line may arrive in any number of
  // reads. kEnd once the writer closed the pipe (a last line without a line
  // feed is dropped); kTooLong once more than `maxLineBytes` arrived without
  // a line feed.
  Result next(std::string& line);

 private:
  int fd_;
  const Cancellation& cancel_;
  std::size_t maxLineBytes_;
  std::string pending_;
};

}  // namespace tarnivex::vpnd
