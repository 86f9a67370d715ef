// Real GIO calls from tasks: a pipe that answers, a file that is missing,
// and owners that go away while the read is still pending.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "async/deadline.h"
#include "async/gio_awaitable.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using tarnivex::testing::RunUntil;
using testing::FrameSentinel;
using testing::Outcome;
using testing::SpawnCapturing;

// A pipe whose read end is a GInputStream; nothing arrives until written.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    input_ = g_unix_input_stream_new(fds[0], TRUE);
    write_fd_ = fds[1];
  }
  ~Pipe() {
    close(write_fd_);
    g_object_unref(input_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  GInputStream* input() const { return input_; }
  void Write(const std::string& text) {
    ASSERT_EQ(write(write_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  GInputStream* input_ = nullptr;
  int write_fd_ = -1;
};

// What one read saw of its cancellable, for the test to check afterwards.
struct ReadProbe {
  GCancellable* cancellable = nullptr;
  ~ReadProbe() {
    if (cancellable != nullptr)
      g_object_unref(cancellable);
  }
};

Task<std::string> ReadSome(GInputStream* stream, std::array<char, 64>* buffer, ReadProbe* probe) {
  gssize n = co_await AwaitGio<gssize>(
      [stream, buffer, probe](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        probe->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
        g_input_stream_read_async(stream, buffer->data(), buffer->size(), G_PRIORITY_DEFAULT,
                                  cancellable, done, data);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        ThrowIfError(error);
        return read;
      });
  co_return std::string(buffer->data(), static_cast<std::size_t>(n));
}

Task<void> OpenFile(std::string path) {
  GFile* file = g_file_new_for_path(path.c_str());
  std::unique_ptr<GFile, decltype(&g_object_unref)> owned(file, &g_object_unref);
  co_await AwaitGio<void>(
      [file](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_file_read_async(file, G_PRIORITY_DEFAULT, cancellable, done, data);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        GFileInputStream* stream = g_file_read_finish(G_FILE(source), result, &error);
        ThrowIfError(error);
        g_object_unref(stream);
      });
}

TEST(AwaitGioTest, ResultAndErrorReachTheTask) {
  Pipe pipe;
  std::array<char, 64> buffer{};
  ReadProbe probe;
  TaskScope scope;
  Outcome<std::string> read;
  SpawnCapturing(scope, ReadSome(pipe.input(), &buffer, &probe), read);
  EXPECT_FALSE(read.done);
  pipe.Write("hello");
  ASSERT_TRUE(RunUntil([&] { return read.done; }));
  EXPECT_EQ(read.value, "hello");
  EXPECT_FALSE(g_cancellable_is_cancelled(probe.cancellable));

  Outcome<void> open;
  SpawnCapturing(scope, OpenFile("/nonexistent/tarnivex-async-test"), open);
  ASSERT_TRUE(RunUntil([&] { return open.done; }));
  ASSERT_TRUE(open.error);
  try {
    std::rethrow_exception(open.error);
  } catch (const GioError& e) {
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << e.what();
    EXPECT_FALSE(e.cancelled());
  }
}

// The owner goes while the read is pending, directly or because a deadline
// destroyed the read: the call is cancelled, the task never resumes, and
// once GIO has called back nothing is left (LeakSanitizer checks).
TEST(AwaitGioTest, PendingReadIsCancelledWhenItsTaskGoes) {
  struct Owner {
    bool resumed = false;
    TaskScope scope;
  };
  auto reader = [](Owner* owner, Pipe* pipe, std::array<char, 64>* buffer, ReadProbe* probe,
                   int* alive) -> Task<void> {
    FrameSentinel sentinel(*alive);
    std::string text = co_await ReadSome(pipe->input(), buffer, probe);
    owner->resumed = true;
  };
  auto timed_reader = [](Owner* owner, VirtualClock* clock, Pipe* pipe,
                         std::array<char, 64>* buffer, ReadProbe* probe) -> Task<void> {
    try {
      co_await WithTimeout(*clock, 3s, ReadSome(pipe->input(), buffer, probe));
    } catch (const DeadlineExceeded&) {
      owner->resumed = true;  // the deadline, not the read, resumed us
    }
  };
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline);
    Pipe pipe;
    std::array<char, 64> buffer{};
    ReadProbe probe;
    VirtualClock clock;
    int alive = 0;
    auto owner = std::make_unique<Owner>();
    if (by_deadline) {
      owner->scope.Spawn(timed_reader(owner.get(), &clock, &pipe, &buffer, &probe), "timed read");
      clock.Advance(3s);
      EXPECT_TRUE(owner->resumed);
      EXPECT_EQ(owner->scope.size(), 0u);
    } else {
      owner->scope.Spawn(reader(owner.get(), &pipe, &buffer, &probe, &alive), "read");
      EXPECT_EQ(alive, 1);
      owner.reset();
      EXPECT_EQ(alive, 0);
    }
    ASSERT_NE(probe.cancellable, nullptr);
    EXPECT_TRUE(g_cancellable_is_cancelled(probe.cancellable));
    // GIO still calls back (with "cancelled"); that callback only cleans up.
    ASSERT_TRUE(RunUntil([&] { return !g_input_stream_has_pending(pipe.input()); }));
    pipe.Write("too late");
    tarnivex::testing::RunFor(20ms);
    if (owner) {
      EXPECT_EQ(owner->scope.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarnivex::client
