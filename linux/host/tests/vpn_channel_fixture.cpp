/*
 * Builds the world the channel tests run in and the helpers that drive it. A process-wide
 * environment starts the private buses, the pilot service and the keyring; before a test, the
 * fixture resets the fake tools, clears stored identities and joins a host channel and two clients
 * on a fresh messenger. Answers and stream events come back as callbacks, so the waiting helpers
 * pump the main loop with a bound and then read what the callbacks left. A second subscription,
 * the witness, shows that a signal was dispatched even when the channel rightly delivers nothing.
 * Users are taken down before what they use: windows before displays, connections before buses.
 */
#include "vpn_channel_fixture.h"

#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/main_loop_wait.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "vpn_secret_store.h"
#include "vpn_service_client.h"

namespace tarnivex::testing {
namespace {

using engine::MethodResponse;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;

const char* const kEnvironments[] = {"production", "pilot", "local"};

// Strings are quoted so that the text "null" and a null value print differently. Lists and maps
// print only their kind, so two answers that SameAnswer tells apart may still read alike here.
std::string ValueText(const Value& value) {
  if (value.isNull())
    return "null";
  if (const bool* b = value.as<bool>())
    return *b ? "true" : "false";
  if (const std::int64_t* i = value.as<std::int64_t>())
    return std::to_string(*i);
  if (const std::string* s = value.as<std::string>())
    return "\"" + *s + "\"";
  if (value.is<ValueList>())
    return "[list]";
  if (value.is<ValueMap>())
    return "{map}";
  return "<other>";
}

// One private system bus with the pilot service, one private session bus
// with a keyring, and (on first use) an X server with one window, for the
// whole program.
class HostChannelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A GLib warning is a fault here (a subscription removed twice, a GTK
    // call on a null window), not noise.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    // Every setenv before the first GLib thread. The system bus's address
    // is known only once it runs, so the variable names a link made below.
    link_ = std::make_unique<TempDir>();
    const std::string linkPath = *link_ / "system_bus_socket";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + linkPath).c_str(), 1);
    // The bus address is available from construction; the daemon itself is started only at the end
    // of SetUp.
    keyring = std::make_unique<PrivateKeyring>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // GTK would look for the accessibility bus on our private session bus
    // and warn when it is not there.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Nothing here draws; without this GDK probes GLX on the virtual X
    // server when the window's display opens, and Mesa's driver keeps (and
    // LeakSanitizer reports) a block of its own.
    ::setenv("GDK_GL", "disable", 1);

    harness = std::make_unique<VpndHarness>();
    const std::string& address = harness->bus().address();
    // The 10 is the length of "unix:path=". For "unix:path=/tmp/bus,guid=ab" start is 10, the
    // comma is at 18 and substr(10, 8) gives "/tmp/bus". Without a comma find returns npos, the
    // length exceeds what is left, and substr takes the rest.
    const size_t start = address.find("unix:path=") + 10;
    const std::string socket = address.substr(start, address.find(',', start) - start);
    // Makes the path already named in DBUS_SYSTEM_BUS_ADDRESS lead to the running bus. It has to
    // exist before this process first connects to the system bus.
    ASSERT_EQ(::symlink(socket.c_str(), linkPath.c_str()), 0);
    harness->startService("pilot");
    keyring->startKeyring();
    // The stand-in key tool makes real keys with wg, and answers the
    // service's question for the tunnel's firewall mark.
  }

  void TearDown() override {
    if (window) {
      gtk_widget_destroy(GTK_WIDGET(window));
      window = nullptr;
    }
    if (xvfb) {
      // Closed before its server goes, which GDK would take for a fatal
      // I/O error.
      gdk_display_close(gdk_display_get_default());
      xvfb.reset();
    }
    // libsecret keeps a cached connection to the keyring; it is dropped while the session bus
    // still runs.
    secret_service_disconnect();
    if (harness) {
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (bus) {
        // GIO's shared bus connection ends the process when its bus goes away. Turning that off
        // must come before harness.reset(), or the test program would exit there instead of
        // reporting its result.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
      }
    }
    harness.reset();
    keyring.reset();
    link_.reset();
  }

  // Static so that the free functions below reach them without the environment object. The
  // pointers are empty before SetUp and again after TearDown.
  static inline std::unique_ptr<VpndHarness> harness;
  static inline std::unique_ptr<PrivateKeyring> keyring;
  static inline std::unique_ptr<Xvfb> xvfb;
  static inline GtkWindow* window = nullptr;
  // Set before the attempt, so a failed one is not repeated and later callers get the same reason
  // from windowTrouble.
  static inline bool windowTried = false;
  static inline std::string windowTrouble;

 private:
  std::unique_ptr<TempDir> link_;
};

// The constant exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kHostChannelEnvironment =
    ::testing::AddGlobalTestEnvironment(new HostChannelEnvironment);

const SecretSchema* TestSchema() {
  static const SecretSchema schema = [] {
    // The zeroed struct leaves the name of the third attribute null, which ends libsecret's
    // attribute list.
    SecretSchema s{};
    s.name = "com.tarnivex.ClientVpn";
    // With no flags set, a lookup also matches on the schema name, not only on the two attributes.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"environment", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

}  // namespace

std::string Describe(const MethodResponse& response) {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      return "success " + ValueText(response.result);
    case MethodResponse::Kind::kError:
      return "error " + response.error.code + " \"" + response.error.message + "\" details " +
             ValueText(response.error.details);
    case MethodResponse::Kind::kNotImplemented:
      break;
  }
  return "not implemented";
}

MethodResponse Success(Value value) {
  return MethodResponse::Success(std::move(value));
}

MethodResponse Failure(const std::string& code, const std::string& message, Value details) {
  return MethodResponse::Error({code, message, std::move(details)});
}

// Both halves are compared whatever the kind is, so details that are present on one side and null
// on the other make the answers differ.
bool SameAnswer(const MethodResponse& a, const MethodResponse& b) {
  return a.kind == b.kind && a.result == b.result && a.error.code == b.error.code &&
         a.error.message == b.error.message && a.error.details == b.error.details;
}

std::vector<std::string> StreamLog::events() const {
  std::vector<std::string> result;
  for (const std::string& entry : entries) {
    if (entry.starts_with("event "))
      result.push_back(entry.substr(6));
  }
  return result;
}

ValueMap ProfileParameters(const std::string& environment) {
  return {
      {"environment", environment},
      {"address", "10.8.0.5/32"},
      {"endpoint", "vpn.example.com:51820"},
      {"serverPublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
      {"dnsServers", ValueList{"10.8.0.1", "1.1.1.1"}},
      {"allowedIps", ValueList{"10.0.0.0/8", "0.0.0.0/0"}},
      {"awgParameters", ValueMap{{"Jc", 4}, {"Jmin", 40}, {"Jmax", 70}, {"S1", 15}, {"H1", 1234}}},
  };
}

// Valid only between the environment's SetUp and TearDown, since the pointer is not checked.
VpndHarness& Harness() {
  return *HostChannelEnvironment::harness;
}
PrivateKeyring& Keyring() {
  return *HostChannelEnvironment::keyring;
}

void StartKeyring() {
  if (Keyring().keyringRunning())
    return;
  Keyring().startKeyring();
  // The cached session belonged to the daemon that was stopped; the next lookup must open one with
  // the new daemon.
  secret_service_disconnect();
}

void StopKeyring() {
  Keyring().stopKeyring();
  secret_service_disconnect();
}

// An absent item gives nullopt, but a failed lookup throws, so a keyring that cannot be reached is
// never mistaken for an empty one.
std::optional<std::string> StoredItem(const std::string& environment, const std::string& kind) {
  g_autoptr(GError) error = nullptr;
  gchar* text = secret_password_lookup_sync(TestSchema(), nullptr, &error, "environment",
                                            environment.c_str(), "kind", kind.c_str(), nullptr);
  if (error)
    throw std::runtime_error(std::string("test lookup failed: ") + error->message);
  if (!text)
    return std::nullopt;
  // Copied first, because secret_password_free clears the text as well as freeing it.
  std::string result = text;
  secret_password_free(text);
  return result;
}

GtkWindow* SharedWindow(std::string* why) {
  using World = HostChannelEnvironment;
  if (!World::windowTried) {
    World::windowTried = true;
    try {
      World::xvfb = std::make_unique<Xvfb>();
    } catch (const std::exception& error) {
      World::windowTrouble = error.what();
    }
    if (World::xvfb) {
      // On the command line rather than in DISPLAY: other threads run by
      // now, so the environment is no longer ours to change.
      std::string program = "host_channel_tests";
      std::string option = "--display";
      std::string display = World::xvfb->display();
      // GTK may rewrite the argument array and count while parsing, so it gets writable strings
      // and separate argv and argc variables.
      char* arguments[] = {program.data(), option.data(), display.data(), nullptr};
      char** argv = arguments;
      int argc = 3;
      if (gtk_init_check(&argc, &argv)) {
        World::window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      } else {
        World::windowTrouble = "GTK could not open the display " + display;
        // TearDown takes a non-null xvfb to mean that a default display is open and closes it, so
        // a server without a display must not stay here.
        World::xvfb.reset();
      }
    }
  }
  if (why)
    *why = World::windowTrouble;
  return World::window;
}

namespace {

// The children of the script that recorded its pid: its sleep.
std::vector<int> PkcheckSleepers() {
  const std::string pidFile = Harness().tools().stateDir() + "/pid-pkcheck";
  if (!fileExists(pidFile))
    return {};
  // Going through a number strips the newline: "4211\n" becomes "4211", giving
  // /proc/4211/task/4211/children.
  const std::string pid = std::to_string(std::stoi(readTextFile(pidFile)));
  const std::string children = "/proc/" + pid + "/task/" + pid + "/children";
  std::vector<int> pids;
  // The pid file can outlive its process; then the /proc entry is gone and there is nobody to
  // report.
  if (!fileExists(children))
    return pids;
  std::istringstream in(readTextFile(children));
  for (int child = 0; in >> child;)
    pids.push_back(child);
  return pids;
}

}  // namespace

// Far beyond any wait of the tests, well within the service's own deadline.
HeldPkcheck::HeldPkcheck() {
  Harness().tools().setDelaySeconds("pkcheck", 60);
}

bool HeldPkcheck::sleeping() const {
  return !PkcheckSleepers().empty();
}

// The sleepers are looked up afresh on each call, so the destructor's release after an explicit
// one finds none and does nothing.
void HeldPkcheck::release() const {
  for (const int pid : PkcheckSleepers())
    ::kill(pid, SIGKILL);
}

void VpnChannelTest::SetUp() {
  Harness().tools().reset();
  // The identities live in the keyring, so it must run before they are cleared.
  StartKeyring();
  for (const char* environment : kEnvironments)
    ClearIdentity(environment);

  messenger_ = std::make_unique<engine::Messenger>();
  // The window is null here; a test that needs a real one replaces the channel.
  channel_ = std::make_unique<LinuxVpnChannel>(*messenger_, nullptr);
  auto codec = std::make_shared<const engine::StandardMethodCodec>();
  methods_ = std::make_unique<engine::MethodChannelClient>(*messenger_, kVpnMethodChannel, codec);
  stream_ = std::make_unique<engine::EventChannelClient>(*messenger_, kVpnStateChannel, codec);

  // The subscription holds a raw pointer to this fixture. The last callback reports when GLib has
  // let go of it, which TearDown waits for.
  const auto witness = SubscribeVpnStates(
      &VpnChannelTest::OnWitnessSignal, this,
      [](gpointer self) { static_cast<VpnChannelTest*>(self)->witnessReleased_ = true; });
  ASSERT_TRUE(witness.ok) << witness.failure.message;
  witness_ = witness.value;
}

void VpnChannelTest::TearDown() {
  // The stream's cancel reaches the host before the channel goes.
  stream_.reset();
  RunPending();
  methods_.reset();
  channel_.reset();
  messenger_.reset();
  // Zero means SetUp failed before subscribing; GoogleTest calls TearDown even then.
  if (witness_ != 0) {
    UnsubscribeVpnStates(witness_);
    // GLib runs the release callback later, from the main loop. Returning earlier would let it
    // write into a destroyed fixture.
    EXPECT_TRUE(RunUntil([this] { return witnessReleased_; }));
  }
  // Undoes a StopKeyring made by the test.
  StartKeyring();
  // The next test starts from a stopped tunnel.
  const auto state = GetVpnServiceState("pilot");
  if (state.ok && state.value != "DISCONNECTED")
    StopVpnTunnel("pilot");
}

void VpnChannelTest::OnWitnessSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<VpnChannelTest*>(data);
  // A signal of another shape is still recorded, as "?" and "?", so the count that waits rely on
  // advances.
  const gchar* environment = "?";
  const gchar* state = "?";
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    g_variant_get(parameters, "(&s&s)", &environment, &state);
  }
  // The "&s" strings belong to the variant, so they are copied before the handler returns.
  self->witnessed_.emplace_back(environment, state);
}

std::shared_ptr<Pending> VpnChannelTest::Start(const std::string& method,
                                               const engine::Value& arguments) {
  // Shared with the callback, so an answer that comes after the caller gave up still writes to
  // live memory.
  auto pending = std::make_shared<Pending>();
  methods_->InvokeMethod(method, arguments, [pending](MethodResponse response) {
    pending->answers++;
    pending->response = std::move(response);
  });
  return pending;
}

bool VpnChannelTest::WaitFor(const std::shared_ptr<Pending>& pending) {
  return RunUntil([&] { return pending->answers > 0; });
}

MethodResponse VpnChannelTest::Call(const std::string& method, const engine::Value& arguments) {
  auto pending = Start(method, arguments);
  if (!WaitFor(pending)) {
    ADD_FAILURE() << method << " was not answered";
    // A recognisable error lets the caller's comparison fail with a clear text.
    return Failure("NO_ANSWER", method);
  }
  // A second answer would follow the first through the same queue.
  RunFor(std::chrono::milliseconds(20));
  EXPECT_EQ(pending->answers, 1) << method;
  return pending->response;
}

// True means answered, not accepted: a refused listen also returns true and leaves its error in
// listenErrors.
bool VpnChannelTest::Listen(const engine::Value& arguments) {
  auto answered = std::make_shared<bool>(false);
  // Points at the member itself, so a test may assign an empty log between listens and the
  // callbacks keep filling it.
  StreamLog* log = &log_;
  stream_->Listen(
      arguments,
      [log](const engine::Value& event) {
        const std::string* text = event.as<std::string>();
        log->entries.push_back("event " + (text ? *text : "<" + ValueText(event) + ">"));
      },
      [log](const engine::MethodError& error) { log->entries.push_back("error " + error.code); },
      [log] { log->entries.push_back("done"); },
      [log, answered](MethodResponse response) {
        *answered = true;
        if (response.kind == MethodResponse::Kind::kSuccess) {
          log->entries.push_back("listen ok");
        } else {
          log->entries.push_back("listen error " + response.error.code);
          log->listenErrors.push_back(response.error);
        }
      });
  return RunUntil([&] { return *answered; });
}

// Counts from the start of the test: with 3 signals seen, waiting for 6 more means passing 9.
bool VpnChannelTest::WaitForSignals(size_t count) {
  const bool seen = RunUntil([&] { return witnessed_.size() >= count; });
  RunFor(std::chrono::milliseconds(100));
  return seen;
}

void VpnChannelTest::Emit(StubService& stub, const std::string& environment,
                          const std::string& state) {
  // Taken before emitting. Any signal raises the count, so no other should be on its way.
  const size_t before = witnessed_.size();
  stub.emitStateChanged(environment, state);
  EXPECT_TRUE(WaitForSignals(before + 1)) << environment << " " << state << " never arrived";
}

std::shared_ptr<std::vector<std::string>> VpnChannelTest::RecordRawStateMessages() {
  auto received = std::make_shared<std::vector<std::string>>();
  auto codec = std::make_shared<const engine::StandardMethodCodec>();
  messenger_->SetMessageHandler(engine::Side::kClient, kVpnStateChannel,
                                [received, codec](std::span<const std::uint8_t> message,
                                                  std::shared_ptr<engine::MessageReply>) {
                                  const MethodResponse response = codec->DecodeEnvelope(message);
                                  if (response.kind == MethodResponse::Kind::kSuccess) {
                                    // Strings keep their quotes here: BUSY is recorded as event
                                    // "BUSY", unlike in StreamLog.
                                    received->push_back("event " + ValueText(response.result));
                                  } else if (response.kind == MethodResponse::Kind::kError) {
                                    received->push_back("error " + response.error.code);
                                  } else {
                                    received->push_back("end");
                                  }
                                });
  return received;
}

// Leaves channel_ alive without its messenger, the case a closing window creates. TearDown's own
// resets then meet null pointers and do nothing.
void VpnChannelTest::DestroyMessenger() {
  stream_.reset();
  methods_.reset();
  messenger_.reset();
}

}  // namespace tarnivex::testing
