// The marker reader, the lock and the file writers under the runtime dir.
#include "runtime_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::fileMode;
using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;

TEST(Marker, ReadsOnlyAValidEnvironmentName) {
  TempDir dir;
  const std::string marker = dir / "active-environment";
  EXPECT_EQ(readMarker(marker), "") << "missing";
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(secondHeld) << "the second holder did not wait";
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

TEST(RuntimeFiles, WipeOverwritesTheBuffer) {
  std::string secret = "private key material";
  const char* data = secret.data();
  const size_t size = secret.size();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace tarnivex::vpnd
