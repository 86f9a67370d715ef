// The marker reader, the lock and the file writers under the runtime dir.
#include "runtime_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "secret_memory.h"
#include "support/temp_dir.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::fileMode;
using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;

// Runs the runtime-file helpers in-process, with no service involved. Apart from the wipe test,
// each test works in its own TempDir: it puts a file, link, FIFO or directory at a path, calls a
// helper, and checks the result and often that a link's target is untouched. Readers report a
// refusal as an empty string or an empty optional, writers and the lock as a false result with a
// text in the error string.
TEST(Marker, ReadsOnlyAValidEnvironmentName) {
  TempDir dir;
  const std::string marker = dir / "active-environment";
  EXPECT_EQ(readMarker(marker), "") << "missing";
  // White space around the name is dropped, but case and inner spaces count. The last entry passes
  // its length, 5 letters plus NUL plus newline = 7; built from a plain C string it would end at
  // the NUL and read as a valid "pilot".
  const std::pair<std::string, std::string> cases[] = {
      {"pilot\n", "pilot"},
      {"  pilot \n\n\t", "pilot"},
      {"production", "production"},
      {"Pilot\n", ""},
      {"pilot local\n", ""},
      {"", ""},
      {"staging\n", ""},
      {std::string("pilot\0\n", 7), ""},
  };
  for (const auto& [content, expected] : cases) {
    writeTextFile(marker, content);
    EXPECT_EQ(readMarker(marker), expected) << content;
  }
  // The regular marker has to go first, since a link cannot be created over an existing path. The
  // target holds a valid name, so an empty answer can only come from refusing the link.
  std::filesystem::remove(marker);
  writeTextFile(dir / "target", "pilot\n");
  std::filesystem::create_symlink(dir / "target", marker);
  EXPECT_EQ(readMarker(marker), "") << "a symbolic link is not followed";
}

TEST(CoordinatorLock, CreatesDirectoryAndFileAndSerialisesHolders) {
  TempDir dir;
  const std::string runtime = dir / "run/tarnivex";
  std::string error;
  auto first = CoordinatorLock::acquire(runtime, runtime + "/coordinator.lock", &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(fileMode(dir / "run"), 0700);
  EXPECT_EQ(fileMode(runtime), 0700);
  EXPECT_EQ(fileMode(runtime + "/coordinator.lock"), 0600);

  std::atomic<bool> secondHeld = false;
  std::thread second([&] {
    std::string e;
    auto lock = CoordinatorLock::acquire(runtime, runtime + "/coordinator.lock", &e);
    secondHeld = lock.has_value();
  });
  // A thread that starts late can only make the next check pass, never fail it wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(secondHeld) << "the second holder did not wait";
  // This has to precede the join: the second thread stays inside acquire until the first lock is
  // released, so joining first would hang.
  first.reset();
  second.join();
  EXPECT_TRUE(secondHeld);
}

TEST(CoordinatorLock, FailsWhenTheRuntimeDirectoryCannotExist) {
  TempDir dir;
  writeTextFile(dir / "run", "a file");
  std::string error;
  EXPECT_FALSE(CoordinatorLock::acquire(dir / "run", dir / "run/coordinator.lock", &error));
  EXPECT_FALSE(error.empty());
}

TEST(RuntimeFiles, TruncatingWriteRefusesToFollowASymlink) {
  TempDir dir;
  writeTextFile(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::string error;
  EXPECT_FALSE(writeFileTruncating(dir / "link", "new", &error));
  EXPECT_EQ(readTextFile(dir / "target"), "keep");
}

// Read into a buffer sized from the file up front: whatever its size, the
// text comes back whole, up to the limit of 1 MiB.
TEST(RuntimeFiles, SmallFileReadsBackWholeUpToTheLimit) {
  TempDir dir;
  // 3 * 4096 + 17 = 12305 bytes ends in a partial block. 1 << 20 = 1048576 bytes is still read,
  // and one byte more gives no content at all rather than a shortened text.
  const struct {
    const char* name;
    size_t size;
    bool read;
  } cases[] = {
      {"empty", 0, true},
      {"one read", 4096, true},
      {"several reads", 3 * 4096 + 17, true},
      {"at the limit", 1 << 20, true},
      {"over the limit", (1 << 20) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.size, 'k');
    // A newline at every 61st byte makes the text differ by position: 4096 is no multiple of 61,
    // so a 4096-byte block lost or read twice would break the comparison.
    for (size_t i = 0; i < text.size(); i += 61) {
      text[i] = '\n';
    }
    const std::string path = dir / c.name;
    writeTextFile(path, text, 0600);
    const std::optional<std::string> content = readSmallFile(path);
    ASSERT_EQ(content.has_value(), c.read);
    if (c.read) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 1 MiB of text.
      EXPECT_TRUE(*content == text);
    }
  }
}

// Something other than a regular file at a runtime file's path: read as
// absent, never written through, and never waited on.
TEST(RuntimeFiles, AnythingButARegularFileIsAbsentToReadersAndRefusedToWriters) {
  TempDir dir;
  writeTextFile(dir / "target", "pilot\n");
  const std::pair<const char*, std::function<void(const std::string&)>> kinds[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symlink",
       [&](const std::string& p) { std::filesystem::create_symlink(dir / "target", p); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    const std::string path = dir / kind;
    make(path);
    std::string error;
    EXPECT_FALSE(readSmallFile(path));
    EXPECT_EQ(readMarker(path), "");
    EXPECT_FALSE(writeFileTruncating(path, "local\n", &error));
    // Here the odd path is the lock file itself, inside an ordinary directory.
    EXPECT_FALSE(CoordinatorLock::acquire(dir.path(), path, &error));
  }
  EXPECT_EQ(readTextFile(dir / "target"), "pilot\n");
}

TEST(RuntimeFiles, RuntimeDirectoryMustBeOurOwnAndClosedToOthers) {
  TempDir dir;
  std::string error;
  const std::string open = dir / "open";
  ASSERT_TRUE(ensureDirectory(open, &error)) << error;
  ::chmod(open.c_str(), 0777);
  EXPECT_FALSE(ensureDirectory(open, &error));
  EXPECT_FALSE(CoordinatorLock::acquire(open, open + "/coordinator.lock", &error));
  ::chmod(open.c_str(), 0750);
  // 0750 gives the group read and search but no write, while 0777 above was refused.
  EXPECT_TRUE(ensureDirectory(open, &error)) << "read and search bits are no risk";

  std::filesystem::create_symlink(open, dir / "link");
  // The link leads to the directory accepted just above, so the refusal is about the link.
  EXPECT_FALSE(ensureDirectory(dir / "link", &error));

  // Changing the owner takes root; for other users this part is left out.
  if (::geteuid() == 0) {
    const std::string foreign = dir / "foreign";
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ensureDirectory(foreign, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("owned by uid 65534"));
  }
}

// The profile read back for a rebuild is wiped with the shared helper.
TEST(RuntimeFiles, WipeOverwritesTheBuffer) {
  std::string secret = "private key material";
  // Pointer and length are taken before the wipe, because the string is empty afterwards and its
  // old bytes can no longer be reached through it.
  const char* data = secret.data();
  const size_t size = secret.size();
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace tarnivex::vpnd
