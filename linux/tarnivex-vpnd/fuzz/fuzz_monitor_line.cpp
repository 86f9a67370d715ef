// Fuzzes the reading of `ip monitor route`: the line reader over a real pipe,
// and the filter that decides which lines make the service rebuild its
// tunnel. The filter's verdicts are pinned by the unit tests; here it only
// has to survive any line.
//
// Input: the whole input goes to the filter, whole and line by line. The
// line reader gets the input after its first byte, with a line limit of four
// times that byte, so that short limits and overlong lines are common.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cancellation.h"
#include "fuzz_input.h"
#include "line_reader.h"
#include "route_monitor.h"

namespace tarnivex::vpnd {
namespace {

void checkFilter(std::string_view input) {
  (void)isMainTableDefaultRouteLine(input);
  for (;;) {
    const std::size_t newline = input.find('\n');
    (void)isMainTableDefaultRouteLine(input.substr(0, newline));
    if (newline == std::string_view::npos) {
      break;
    }
    input.remove_prefix(newline + 1);
  }
}

// Closes the descriptors of one execution whatever happens.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

void checkLineReader(std::string_view stream, std::size_t maxLineBytes) {
  Pipe pipe;
  FUZZ_CHECK(::pipe2(pipe.fds, O_CLOEXEC) == 0);
  // The whole stream sits in the pipe before reading starts; whatever does
  // not fit is left out rather than blocking the writer.
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 1 << 20);
  const int capacity = ::fcntl(pipe.fds[1], F_GETPIPE_SZ);
  FUZZ_CHECK(capacity > 0);
  stream = stream.substr(0, static_cast<std::size_t>(capacity));
  for (std::string_view rest = stream; !rest.empty();) {
    const ssize_t n = ::write(pipe.fds[1], rest.data(), rest.size());
    FUZZ_CHECK(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;

  // What the reader must hand out: every line that ends in a line feed, in
  // order, then kEnd; or kTooLong at the first line longer than the limit
  // that it could not see whole.
  std::vector<std::string_view> pieces;
  for (std::string_view rest = stream;;) {
    const std::size_t newline = rest.find('\n');
    pieces.push_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(newline + 1);
  }
  const std::size_t complete = pieces.size() - 1;

  const Cancellation cancel;
  LineReader reader(pipe.fds[0], cancel, maxLineBytes);
  std::string line;
  for (std::size_t index = 0;; ++index) {
    const LineReader::Result result = reader.next(line);
    FUZZ_CHECK(result != LineReader::Result::kCancelled);
    FUZZ_CHECK(index < pieces.size());
    if (result == LineReader::Result::kLine) {
      FUZZ_CHECK(index < complete && line == pieces[index]);
      continue;
    }
    if (result == LineReader::Result::kTooLong) {
      FUZZ_CHECK(pieces[index].size() > maxLineBytes);
    } else {
      FUZZ_CHECK(result == LineReader::Result::kEnd && index == complete);
    }
    break;
  }
}

}  // namespace
}  // namespace tarnivex::vpnd

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnivex;
  const std::string_view input = fuzz::asText(data, size);
  vpnd::checkFilter(input);
  if (size > 0) {
    vpnd::checkLineReader(input.substr(1), std::size_t{data[0]} * 4);
  }
  return 0;
}
