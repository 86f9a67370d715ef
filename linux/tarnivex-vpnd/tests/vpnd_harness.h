// Runs the real service binaries on a private system bus with the fake tools
// at the paths this test tree compiled into them.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sample_profile.h"
#include "support/fake_tools.h"
#include "support/private_accounts.h"
#include "support/private_bus.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {

// What a call returned: a value (state text, or "true"/"false" for
// Authorize) or a D-Bus error with its message.
struct CallResult {
  bool ok = false;
  std::string value;
  std::string errorName;
  std::string message;
  guint32 serial = 0;
};

// A new connection to the private bus at `address` that does not end the
// process when it closes; throws when the bus cannot be reached.
GDBusConnection* connectToTestBus(const std::string& address);

// RequestName for `name` on `connection` with the do-not-queue flag alone;
// the bus's reply code (1: primary owner), or 0 when the call failed.
guint32 requestBusName(GDBusConnection* connection, const std::string& name);

// One message seen by the client, in arrival order.
struct BusEvent {
  enum Kind { kSignal, kReply } kind;
  std::string environment;  // signals
  std::string state;        // signals
  guint32 replySerial = 0;  // replies and errors
};

class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();

  CallResult call(const std::string& busName, const std::string& method, GVariant* args,
                  const std::string& interface = "com.tarnivex.ClientVpn1",
                  const std::string& path = "/com/tarnivex/ClientVpn");
  bool nameHasOwner(const std::string& name);
  // RequestName with the do-not-queue flag; returns the bus's reply code.
  guint32 requestName(const std::string& name);
  std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

  std::vector<BusEvent> events();
  // StateChanged signals as (environment, state), in arrival order.
  std::vector<std::pair<std::string, std::string>> signals();
  // Waits until at least `count` signals have arrived; false on timeout.
  bool waitForSignals(size_t count, std::chrono::milliseconds timeout);
  void clearEvents();

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self);
  GDBusConnection* connection_ = nullptr;
  guint filterId_ = 0;
  guint subscription_ = 0;
  std::mutex mutex_;
  std::vector<BusEvent> events_;
};

// A call to the pilot service made as another user, as any local user can
// call it: dbus-send run through setpriv with `uid` as its uid and gid and no
// groups. It is a process of its own, so its connection closes when it
// ends, and it is killed when the object goes.
class CallAsUser {
 public:
  CallAsUser(const std::string& busAddress, uid_t uid, const std::string& method,
             const std::vector<std::string>& args = {});
  ~CallAsUser();
  CallAsUser(const CallAsUser&) = delete;
  CallAsUser& operator=(const CallAsUser&) = delete;

  pid_t pid() const { return process_->pid(); }
  // Whether dbus-send has ended, waiting at most `timeout`.
  bool endedWithin(std::chrono::milliseconds timeout);
  // Once it ended, what it printed: the reply's value ("boolean false",
  // "CONNECTED") or the error ("Error <name>: <message>").
  std::string answer();
  // Leaves the bus while the call is pending.
  void leave();

 private:
  TempDir folder_;
  int out_ = -1;
  std::unique_ptr<SpawnedProcess> process_;
};

// Why calls as the users of `accounts` cannot be made on `bus`; empty when
// they can: the accounts exist (made before the bus started), and the
// folders above the socket let others in.
std::string otherUsersUnavailable(const PrivateAccounts& accounts, PrivateBus& bus);

// Where a family of service binaries keeps its tools and files.
struct HarnessOptions {
  std::string sandboxRoot;   // stand-in tools live here (see FakeTools)
  std::string runtimeDir;    // compiled into the binaries
  std::string binaryPrefix;  // binary = <bin dir>/<prefix><environment>
  std::string netns;         // run the binaries in this namespace when set
  std::string binaryDir;     // the <bin dir> above; empty: this build's own

  // The test variants with every tool a stand-in.
  static HarnessOptions fakeTools();
};

class VpndHarness {
 public:
  explicit VpndHarness(HarnessOptions options = HarnessOptions::fakeTools());
  ~VpndHarness();

  FakeTools& tools() { return tools_; }
  PrivateBus& bus() { return *bus_; }
  BusClient& client() { return *client_; }

  const std::string& runtimeDir() const { return runtimeDir_; }
  std::string runtimeFile(const std::string& name) const { return runtimeDir_ + "/" + name; }
  std::string stderrOf(const std::string& env) const;
  // Every recorded tool call except the long-running route monitors.
  std::vector<std::vector<std::string>> commandsRun() const;

  // Starts the variant built for `env` and waits until it owns its name;
  // `extraEnvironment` reaches the test variants' step seam.
  SpawnedProcess& startService(const std::string& env = "pilot",
                               const std::vector<std::string>& extraEnvironment = {});
  // Starts a variant and waits for it to exit; returns its wait status.
  int runServiceToExit(const std::string& variant, std::chrono::milliseconds timeout,
                       bool withBus = true);
  SpawnedProcess& service(const std::string& env);
  // The program file `variant` is started from.
  std::string binary(const std::string& variant) const;

  // At the end of the test, no service log and no tool's argv or environment
  // may hold `secret`; the sample profile's private key is always watched.
  void watchForSecret(std::string secret) { secrets_.push_back(std::move(secret)); }

  // Marks the own tunnel of `env` as up: interface, IPv6 block, files and
  // marker, as a successful start leaves them.
  void pretendTunnelUp(const std::string& env, const std::string& iface);

 private:
  std::vector<std::string> launch(const std::string& variant) const;
  HarnessOptions options_;
  FakeTools tools_;
  std::string runtimeDir_;
  TempDir logs_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BusClient> client_;
  std::vector<std::pair<std::string, std::unique_ptr<SpawnedProcess>>> services_;
  std::vector<std::string> secrets_ = {kSampleKeyMaterial};
};

}  // namespace tarnivex::testing
