/*
 * Hands out a pipe's data one line at a time: next serves what pending_ already holds, otherwise
 * polls the pipe and the cancellation together, appends what a read brings and looks again.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarnivex::vpnd {

LineReader::Result LineReader::next(std::string& line) {
  for (;;) {
    if (const std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      // The long line stays in pending_, so a further call returns kTooLong again.
      if (newline > maxLineBytes_) {
        return Result::kTooLong;
      }
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return Result::kLine;
    }
    if (pending_.size() > maxLineBytes_) {
      return Result::kTooLong;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return Result::kEnd;
    }
    if (cancel_.isCancelled()) {
      return Result::kCancelled;
    }
    // An interrupted poll also lands here, with revents zero, and waits anew.
    if (fds[0].revents == 0) {
      continue;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Result::kEnd;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tarnivex::vpnd
