// The monitor's line reader over a real pipe.
#include "line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tarnivex::vpnd {
namespace {

// Owns both ends of a pipe. The write end can be closed early to give the reader its end of file.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWriteEnd();
    ::close(fds[0]);
  }
  void write(const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeWriteEnd() {
    if (fds[1] >= 0) {
      ::close(fds[1]);
      // Marks the end as closed, so the destructor does not close the same number again after it
      // may have been given to another file.
      fds[1] = -1;
    }
  }
};

TEST(LineReader, JoinsALineSplitAcrossReadsAndKeepsWhatFollows) {
  Pipe pipe;
  Cancellation cancel;
  LineReader reader(pipe.fds[0], cancel, 64);
  // The pauses make the chunks arrive apart: the first stops inside an address, the second
  // finishes that line and begins the next.
  std::thread writer([&] {
    pipe.write("default via 10.0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.write(".0.1 dev eth0\n10.1.0.0/16 dev ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.write("eth1\n\nlast without newline");
    pipe.closeWriteEnd();
  });
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  EXPECT_EQ(line, "default via 10.0.0.1 dev eth0");
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  EXPECT_EQ(line, "10.1.0.0/16 dev eth1");
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  EXPECT_EQ(line, "");
  // Bytes after the last newline are not handed out as a line; the reader reports the end instead.
  EXPECT_EQ(reader.next(line), LineReader::Result::kEnd);
  writer.join();
}

TEST(LineReader, StopsAtALineLongerThanTheLimit) {
  Pipe pipe;
  Cancellation cancel;
  LineReader reader(pipe.fds[0], cancel, 64);
  // The limit of 64 does not count the newline: 64 characters pass, 65 do not.
  pipe.write(std::string(64, 'x') + "\n" + std::string(65, 'y') + "\nnever read\n");
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  EXPECT_EQ(line, std::string(64, 'x'));
  EXPECT_EQ(reader.next(line), LineReader::Result::kTooLong);
}

// Nothing is written and the write end stays open, so only the cancellation can end the wait.
TEST(LineReader, CancellationEndsTheWaitForMore) {
  Pipe pipe;
  Cancellation cancel;
  LineReader reader(pipe.fds[0], cancel, 64);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  std::string line;
  EXPECT_EQ(reader.next(line), LineReader::Result::kCancelled);
  canceller.join();
}

}  // namespace
}  // namespace tarnivex::vpnd
