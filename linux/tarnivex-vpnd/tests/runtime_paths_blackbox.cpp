// Whatever a local user or a mistaken install put at the paths of the
// runtime files, the real service answers at once and writes through none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

// Drives a running pilot service over the bus while something unexpected sits in its runtime
// directory. RuntimePath puts a FIFO, link or directory at one runtime file's path;
// UntrustedRuntimeDirectory spoils the directory as a whole. Both then call StartTunnel and
// GetState and compare the answers with the expected state or error message. The service is
// started before the path is spoiled, so it meets the obstacle during a call.
constexpr char kPilot[] = "com.tarnivex.ClientVpn.pilot";

enum class Kind { kFifo, kSymlink, kDirectory };

struct PathCase {
  const char* name;
  const char* file;
  Kind kind;
  const char* startAnswer;  // a state, or the error's message
  const char* stateAnswer;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// These texts are compared whole with the service's answers, so rewording a message there means
// changing it here too.
constexpr char kLockFailed[] = "No se pudo bloquear el estado VPN.";
constexpr char kStateFailed[] = "No se pudo consultar el estado VPN.";
constexpr char kPrepareFailed[] = "No se pudo preparar el túnel VPN.";
constexpr char kCompleteFailed[] = "No se pudo completar el inicio de la VPN.";

class RuntimePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RuntimePath, NeitherHangsNorWritesThroughIt) {
  const PathCase& c = GetParam();
  VpndHarness h;
  h.startService("pilot");
  // Created here because the obstacle must be in place before the first call. The chmod that
  // follows fixes the mode whatever the umask is, so the directory itself gives no cause for
  // refusal.
  std::filesystem::create_directories(h.runtimeDir());
  ::chmod(h.runtimeDir().c_str(), 0700);
  // The text is a valid marker: a service that followed the link would take the pilot tunnel for
  // active, and one that wrote through it would change this file.
  const std::string target = h.runtimeFile("target");
  writeTextFile(target, "pilot\n", 0600);
  const std::string path = h.runtimeFile(c.file);
  switch (c.kind) {
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::kSymlink:
      std::filesystem::create_symlink(target, path);
      break;
    case Kind::kDirectory:
      std::filesystem::create_directory(path);
      break;
  }

  // Folds both outcomes into one string, so a table entry can name either a state or an error
  // message.
  const auto answer = [](const CallResult& r) { return r.ok ? r.value : r.message; };
  EXPECT_EQ(
      answer(h.client().call(kPilot, "StartTunnel",
                             g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns))),
      c.startAnswer);
  // Asked after the start, so DISCONNECTED also shows that a failed start left no tunnel that
  // counts as up.
  EXPECT_EQ(answer(h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"))),
            c.stateAnswer);
  EXPECT_EQ(readTextFile(target), "pilot\n");
}

// The message tells how far the start got. A blocked profile stops it while preparing, whereas a
// blocked DNS state file or marker is met when completing it, and the tunnel is then taken down
// again. A blocked lock fails even GetState.
INSTANTIATE_TEST_SUITE_P(
    Files, RuntimePath,
    ::testing::Values(
        PathCase{"LockFifo", "coordinator.lock", Kind::kFifo, kLockFailed, kStateFailed},
        PathCase{"LockSymlink", "coordinator.lock", Kind::kSymlink, kLockFailed, kStateFailed},
        PathCase{"LockDirectory", "coordinator.lock", Kind::kDirectory, kLockFailed, kStateFailed},
        // A marker that is no file reads as none, and cannot be written.
        PathCase{"MarkerFifo", "active-environment", Kind::kFifo, kCompleteFailed, "DISCONNECTED"},
        PathCase{"MarkerSymlink", "active-environment", Kind::kSymlink, kCompleteFailed,
                 "DISCONNECTED"},
        PathCase{"MarkerDirectory", "active-environment", Kind::kDirectory, kCompleteFailed,
                 "DISCONNECTED"},
        // The profile is always created anew, so a FIFO or a link is replaced.
        PathCase{"ProfileFifo", "tarnivex-pilot0.conf", Kind::kFifo, "CONNECTED", "CONNECTED"},
        PathCase{"ProfileSymlink", "tarnivex-pilot0.conf", Kind::kSymlink, "CONNECTED",
                 "CONNECTED"},
        PathCase{"ProfileDirectory", "tarnivex-pilot0.conf", Kind::kDirectory, kPrepareFailed,
                 "DISCONNECTED"},
        PathCase{"DnsStateFifo", "pilot-dns", Kind::kFifo, kCompleteFailed, "DISCONNECTED"},
        PathCase{"DnsStateSymlink", "pilot-dns", Kind::kSymlink, kCompleteFailed, "DISCONNECTED"},
        PathCase{"DnsStateDirectory", "pilot-dns", Kind::kDirectory, kCompleteFailed,
                 "DISCONNECTED"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DirectoryCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*spoil)(const std::string& runtimeDir);
};
void PrintTo(const DirectoryCase& c, std::ostream* os) {
  *os << c.name;
}

class UntrustedRuntimeDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(UntrustedRuntimeDirectory, IsRefusedWithTheReasonLogged) {
  VpndHarness h;
  h.startService("pilot");
  GetParam().spoil(h.runtimeDir());
  // GTEST_SKIP inside spoil returns from that lambda alone, so the test has to notice the skip and
  // leave by itself.
  if (IsSkipped()) {
    return;
  }
  const auto state = h.client().call(kPilot, "GetState", g_variant_new("(s)", "pilot"));
  EXPECT_EQ(state.message, kStateFailed);
  const auto start = h.client().call(
      kPilot, "StartTunnel", g_variant_new("(sss)", "pilot", validProfile().c_str(), kValidDns));
  EXPECT_EQ(start.message, kLockFailed);
  // The refusal comes before the profile, and with it the private key, is written.
  EXPECT_FALSE(fileExists(h.runtimeFile("tarnivex-pilot0.conf")));
  EXPECT_THAT(h.stderrOf("pilot"), ::testing::HasSubstr("msg=\"runtime directory refused\""));
  // Removes the directory behind the SymbolicLink case, which lies beside the runtime directory.
  // In the other cases the path does not exist and remove_all does nothing.
  std::filesystem::remove_all(h.runtimeDir() + "-real");
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, UntrustedRuntimeDirectory,
    ::testing::Values(DirectoryCase{"WorldWritable",
                                    [](const std::string& dir) {
                                      std::filesystem::create_directories(dir);
                                      ::chmod(dir.c_str(), 0777);
                                    }},
                      DirectoryCase{"OfAnotherOwner",
                                    [](const std::string& dir) {
                                      std::filesystem::create_directories(dir);
                                      ::chmod(dir.c_str(), 0700);
                                      if (::chown(dir.c_str(), 65534, 65534) != 0) {
                                        GTEST_SKIP() << "changing the owner needs root";
                                      }
                                    }},
                      DirectoryCase{"SymbolicLink",
                                    [](const std::string& dir) {
                                      std::filesystem::create_directories(dir + "-real");
                                      ::chmod((dir + "-real").c_str(), 0700);
                                      std::filesystem::create_symlink(dir + "-real", dir);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::testing
