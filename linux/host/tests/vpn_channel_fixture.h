// The VPN channels as the window's code sees them: a method and an event
// channel client on the same messenger as the host's LinuxVpnChannel, the
// default main context pumped with bounded waits. Behind the channels run
// the real pilot service on a private system bus (with the fake tools) and
// a real gnome-keyring-daemon on a private session bus (with `wg` as each
// environment's key tool); both are set up once per process, before any
// thread, since GLib reads the bus addresses once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "event_channel.h"
#include "linux_vpn_channel.h"
#include "method_channel.h"
#include "service_client_stub.h"
#include "support/private_keyring.h"
#include "vpnd_harness.h"

namespace tarnivex::testing {

inline constexpr char kLocalServiceName[] = "com.tarnivex.ClientVpn.local";
inline constexpr char kInvalidEnvironmentCode[] = "VPN_INVALID_ENVIRONMENT";
inline constexpr char kInvalidEnvironmentMessage[] = "El entorno de Tarnivex no es válido.";
inline constexpr char kStorageCode[] = "VPN_SECURE_STORAGE_FAILED";
inline constexpr char kStorageLookupFailed[] = "No se pudo acceder al almacén seguro de Linux.";
inline constexpr char kUnavailableCode[] = "VPN_SERVICE_UNAVAILABLE";
// The service client's text for a service that does not answer.
inline constexpr char kServiceFailed[] =
    "No se pudo completar la operación del servicio VPN de Linux.";

// A channel answer: its kind and value, or its error, as one printable row.
std::string Describe(const engine::MethodResponse& response);
engine::MethodResponse Success(engine::Value value = engine::Value());
engine::MethodResponse Failure(const std::string& code, const std::string& message,
                               engine::Value details = engine::Value());
// Same kind, value, code, message and details.
bool SameAnswer(const engine::MethodResponse& a, const engine::MethodResponse& b);

// The answers one call got, filled in on the main thread.
struct Pending {
  int answers = 0;
  engine::MethodResponse response;
};

// What the event channel client received, in order: "event X", "error CODE",
// "listen ok", "listen error CODE", "done".
struct StreamLog {
  std::vector<std::string> entries;
  std::vector<engine::MethodError> listenErrors;
  std::vector<std::string> events() const;
};

// The argument map of `saveProfile`, as the window sends it.
engine::ValueMap ProfileParameters(const std::string& environment);

// The process-wide world: the private buses, the pilot service and the
// keyring. Set up by a global test environment.
VpndHarness& Harness();
PrivateKeyring& Keyring();
// Starts or stops gnome-keyring-daemon, dropping libsecret's cached session.
void StartKeyring();
void StopKeyring();
// The secret item of `kind` ("identity", "profile") for `environment`,
// looked up with an independently declared schema.
std::optional<std::string> StoredItem(const std::string& environment, const std::string& kind);
// A GTK window on a private X server, made once per process; null (with
// the reason in `why`) when no X server could be had.
GtkWindow* SharedWindow(std::string* why);

// Holds the fake pkcheck of the next Authorize in its sleep until the test
// releases it, so a call is pending for exactly as long as the test wants.
class HeldPkcheck {
 public:
  HeldPkcheck();
  // Released on every path, so a failed test does not leave the service
  // waiting on its pkcheck.
  ~HeldPkcheck() { release(); }
  // True once the script is inside its sleep.
  bool sleeping() const;
  void release() const;
};

class VpnChannelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Invokes `method` and waits (bounded) for its answer; a call answered
  // other than exactly once fails the test.
  engine::MethodResponse Call(const std::string& method, const engine::Value& arguments);
  // Invokes without waiting.
  std::shared_ptr<Pending> Start(const std::string& method, const engine::Value& arguments);
  bool WaitFor(const std::shared_ptr<Pending>& pending);

  static engine::Value Env(const std::string& environment) {
    return engine::Value(engine::ValueMap{{"environment", environment}});
  }

  // Listens through the event channel client and waits for the listen's
  // answer; the log receives everything the stream delivers.
  bool Listen(const engine::Value& arguments);

  // Broadcasts a StateChanged from `stub` and returns once this process
  // has dispatched it (the witness subscription saw it) and every event it
  // caused has travelled through the messenger.
  void Emit(StubService& stub, const std::string& environment, const std::string& state);
  // Waits until the witness has seen `count` signals in all, then lets the
  // messenger's deliveries run.
  bool WaitForSignals(size_t count);

  // Receives whatever the host sends on the state channel from now on,
  // bypassing the event channel client, which drops events of a stream it
  // considers ended: what the host sends after a cancel or a failed listen
  // shows here. Returns the decoded envelopes as "event X" / "error CODE".
  std::shared_ptr<std::vector<std::string>> RecordRawStateMessages();

  // Ends the host's channel, or the whole messenger (the window going away).
  void DeleteChannel() { channel_.reset(); }
  void DestroyMessenger();

  std::unique_ptr<engine::Messenger> messenger_;
  std::unique_ptr<LinuxVpnChannel> channel_;
  std::unique_ptr<engine::MethodChannelClient> methods_;
  std::unique_ptr<engine::EventChannelClient> stream_;
  StreamLog log_;

  // Every StateChanged this process accepted from a service name owner.
  std::vector<std::pair<std::string, std::string>> witnessed_;

 private:
  static void OnWitnessSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer self);
  std::uint32_t witness_ = 0;
  bool witnessReleased_ = false;
};

}  // namespace tarnivex::testing
