#include "vpnd_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/main_loop_wait.h"
#include "support/sanitizer_report.h"

namespace tarnivex::testing {
namespace {

// Cuts at the last slash, so "/a/b/c" gives "/a/b" and "/a" gives an empty string. A path without
// a slash comes back unchanged.
std::string parentDir(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

// The message-bus flag makes GDBus say Hello while connecting, which is what gives the connection
// its unique name. The caller owns the returned reference.
GDBusConnection* connectToTestBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    // The text is copied first because clearing the error frees it.
    std::string text = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the test bus: " + text);
  }
  // With exit-on-close set, GDBus would raise SIGTERM in the test process as soon as the bus went
  // away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// With do-not-queue, a name held by someone else yields 3 (exists) instead of 2 (in queue). The
// bus's own codes start at 1, so 0 can stand for a failed call.
guint32 requestBusName(GDBusConnection* connection, const std::string& name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  guint32 code = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &code);
  }
  return code;
}

// The filter goes in before the match rule, so no broadcast the bus routes here can slip past
// unrecorded. The bus handles one connection's messages in order, so the answer to the closing
// round trip proves the earlier rule was processed. That answer is itself recorded, so a new
// client's event list is not empty.
BusClient::BusClient(const std::string& address) {
  connection_ = connectToTestBus(address);
  filterId_ = g_dbus_connection_add_filter(connection_, &BusClient::filter, this, nullptr);
  // The subscription only makes the bus route the broadcasts to us; the
  // filter records them in arrival order.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, "com.tarnivex.ClientVpn1", "StateChanged", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer) {},
      nullptr, nullptr);
  // A round trip makes sure the match rule is in place before any test acts.
  nameHasOwner("org.freedesktop.DBus");
}

BusClient::~BusClient() {
  g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  g_dbus_connection_remove_filter(connection_, filterId_);
  // Removing the filter does not wait for a call already running on the worker thread, so this
  // object has to stay intact until the close returns.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // The GDBus worker ran its last filter call before the close finished, but
  // through GLib's own locks, which ThreadSanitizer cannot see; taking the
  // filter's lock once more shows it that order.
  std::lock_guard guard(mutex_);
  events_.clear();
}

// Runs on the GDBus worker thread, before a message is dispatched, so a reply is already recorded
// when the waiting call() returns. Every path hands the message back: returning null would drop
// it, and the caller would wait for its reply until the timeout.
GDBusMessage* BusClient::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
  if (!incoming) {
    return message;
  }
  auto* self = static_cast<BusClient*>(data);
  const auto type = g_dbus_message_get_message_type(message);
  BusEvent event{BusEvent::kReply, {}, {}, 0};
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
      g_strcmp0(g_dbus_message_get_member(message), "StateChanged") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    // Unpacking with a format that does not match the body is a GLib usage error, so a
    // StateChanged of another shape is passed on without being recorded.
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
      return message;
    }
    const char *env = nullptr, *state = nullptr;
    g_variant_get(body, "(&s&s)", &env, &state);
    // The "&s" pointers borrow from the message body; this assignment copies the strings, so the
    // event outlives the message.
    event = {BusEvent::kSignal, env, state, 0};
  } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
    // This matches CallResult::serial and so places an answer among the signals: if a call got
    // serial 7, the signals listed before the event with replySerial 7 arrived before its answer.
    event.replySerial = g_dbus_message_get_reply_serial(message);
  } else {
    return message;
  }
  std::lock_guard guard(self->mutex_);
  self->events_.push_back(std::move(event));
  return message;
}

// Works on whole messages instead of GDBus's call helper, which gives access to the serial and
// leaves an error reply as a message whose name and text can be read. A floating `args` is taken
// over by the message, so the caller must not free it.
CallResult BusClient::call(const std::string& busName, const std::string& method, GVariant* args,
                           const std::string& interface, const std::string& path) {
  GDBusMessage* message = g_dbus_message_new_method_call(busName.c_str(), path.c_str(),
                                                         interface.c_str(), method.c_str());
  if (args) {
    g_dbus_message_set_body(message, args);
  }
  CallResult result;
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 120'000, &result.serial, nullptr,
      &error);
  g_object_unref(message);
  if (!reply) {
    // Reached on a timeout or a lost connection. A real D-Bus error name contains a dot, so
    // "transport" cannot be confused with one.
    result.errorName = "transport";
    result.message = error ? error->message : "";
    g_clear_error(&error);
    return result;
  }
  // The body belongs to the reply, so its text is copied into the result before the reply is
  // released at the end.
  GVariant* body = g_dbus_message_get_body(reply);
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    result.errorName = g_dbus_message_get_error_name(reply);
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      g_variant_get(body, "(&s)", &text);
      result.message = text;
    }
  } else if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(body, "(&s)", &text);
    result.ok = true;
    result.value = text;
  } else if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
    gboolean value = FALSE;
    g_variant_get(body, "(b)", &value);
    result.ok = true;
    result.value = value ? "true" : "false";
  } else {
    // Any other body, an empty one included, counts as success with an empty value.
    result.ok = true;
  }
  g_object_unref(reply);
  return result;
}

// A failed call reads as "no owner", so a polling caller simply tries again. Every successful
// query also leaves a reply in the event list.
bool BusClient::nameHasOwner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

guint32 BusClient::requestName(const std::string& name) {
  return requestBusName(connection_, name);
}

// Returns a copy made under the lock, so callers can walk it while the worker thread keeps
// appending.
std::vector<BusEvent> BusClient::events() {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<std::pair<std::string, std::string>> BusClient::signals() {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& e : events()) {
    if (e.kind == BusEvent::kSignal) {
      result.emplace_back(e.environment, e.state);
    }
  }
  return result;
}

// Counts all signals since the last clearEvents(), not since this call: with two recorded and
// `count` 3, one more is enough. The count is checked before the clock, so signals already there
// satisfy even a zero timeout.
bool BusClient::waitForSignals(size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (signals().size() < count) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Drops only what has arrived; a signal still on its way is recorded afterwards.
void BusClient::clearEvents() {
  std::lock_guard guard(mutex_);
  events_.clear();
}

// Returns without waiting for the answer, so a test can act while the call is pending. Standard
// output is read through `out_` and standard error goes to a file; answer() joins the two. The
// entries of `args` must be in dbus-send's own typed form, such as "string:x".
CallAsUser::CallAsUser(const std::string& busAddress, uid_t uid, const std::string& method,
                       const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  // setpriv insists on a choice about supplementary groups when the gid changes, and "--" keeps it
  // from parsing dbus-send's options as its own.
  std::vector<std::string> argv = {"--reuid=" + id,
                                   "--regid=" + id,
                                   "--clear-groups",
                                   "--",
                                   "/usr/bin/dbus-send",
                                   "--system",
                                   "--print-reply=literal",
                                   "--reply-timeout=120000",
                                   "--dest=com.tarnivex.ClientVpn.pilot",
                                   "/com/tarnivex/ClientVpn",
                                   "com.tarnivex.ClientVpn1." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<SpawnedProcess>(
      "/usr/bin/setpriv", argv, environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}),
      folder_ / "stderr", &out_);
}

CallAsUser::~CallAsUser() {
  // Members are destroyed only after this body, so without the explicit reset the descriptor would
  // be closed while the process could still be writing to it.
  process_.reset();
  if (out_ >= 0) {
    ::close(out_);
  }
}

// Tells only that the process ended; a dbus-send that failed counts as well.
bool CallAsUser::endedWithin(std::chrono::milliseconds timeout) {
  return process_->waitForExit(timeout).has_value();
}

// Polls with a zero wait, so it does not block on a pending call. Reading drains the pipe, so keep
// the result: a second call finds only the standard error text.
std::string CallAsUser::answer() {
  if (!endedWithin(std::chrono::milliseconds(0))) {
    return "(no answer yet)";
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  text += readTextFile(folder_ / "stderr");
  const auto first = text.find_first_not_of(" \n");
  const auto last = text.find_last_not_of(" \n");
  // For blank output `first` is npos, and substr would throw on it.
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// SIGKILL leaves dbus-send no time to say goodbye; the kernel closes its socket and the bus sees a
// disconnect. The wait lets that process end before the test goes on.
void CallAsUser::leave() {
  process_->signal(SIGKILL);
  process_->waitForExit(kWaitCeiling);
}

std::string otherUsersUnavailable(const PrivateAccounts& accounts, PrivateBus& bus) {
  if (!accounts.unavailable().empty()) {
    return accounts.unavailable();
  }
  if (!bus.openToOtherUsers()) {
    return "other users cannot reach the test bus: a folder above it keeps them out";
  }
  return {};
}

HarnessOptions HarnessOptions::fakeTools() {
  // The root lies two folders above pkcheck: "/s/bin/pkcheck" gives "/s". The values fill the
  // struct by position, so they must follow the order of its fields.
  HarnessOptions options{parentDir(parentDir(TARNIVEX_TEST_PKCHECK)), TARNIVEX_TEST_RUNTIME_DIR,
                         "tarnivex-vpnd-test-", "", ""};
  // Checked before anything is installed: in a tree built with the shipped
  // paths the stand-ins would overwrite the machine's own pkcheck, ip and nft.
  const FakeTools::Layout layout(options.sandboxRoot);
  if (layout.pkcheck() != TARNIVEX_TEST_PKCHECK || layout.ip() != TARNIVEX_TEST_IP ||
      layout.resolvectl() != TARNIVEX_TEST_RESOLVECTL || layout.nft() != TARNIVEX_TEST_NFT ||
      layout.toolsRoot() != TARNIVEX_TEST_TOOLS_ROOT) {
    throw std::runtime_error("this test tree was not configured with the sandbox tool paths");
  }
  return options;
}

// The runtime folder is a fixed path, so leftovers of an earlier test are cleared before a service
// can read them. For the same reason two harnesses with the same options must not be alive
// together.
VpndHarness::VpndHarness(HarnessOptions options)
    : options_(std::move(options)), tools_(options_.sandboxRoot), runtimeDir_(options_.runtimeDir) {
  removeTree(runtimeDir_);
  bus_ = std::make_unique<PrivateBus>();
  client_ = std::make_unique<BusClient>(bus_->address());
}

// The order matters: services end first, then the logs and tool records are checked, and the
// client closes its connection before the bus it talks to goes.
VpndHarness::~VpndHarness() {
  services_.clear();
  // A service killed outright leaves its `ip monitor` stand-in behind.
  for (const int pid : tools_.monitorPids()) {
    // A recorded pid may belong to an unrelated process by now, so it is killed only if its
    // command line names this harness's state folder. The negative pid signals the whole process
    // group.
    const std::string cmdline = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(tools_.stateDir()) != std::string::npos) {
      ::kill(-pid, SIGKILL);
    }
  }
  // With the services ended their logs are complete. A sanitizer report
  // there fails the test even when every answer was right.
  for (const auto& log : std::filesystem::directory_iterator(logs_.path())) {
    const std::string text = readTextFile(log.path());
    const std::string report = sanitizerReport(text);
    if (!report.empty()) {
      // Recorded as a test failure, not thrown: an exception leaving a destructor would end the
      // whole test program.
      ADD_FAILURE() << log.path().filename().string() << " holds a sanitizer report:\n" << report;
    }
    for (const std::string& secret : secrets_) {
      // Comparing positions keeps the key itself out of the failure text.
      EXPECT_EQ(text.find(secret), std::string::npos)
          << log.path().filename().string() << " shows a profile's private key";
    }
  }
  // Nor may any tool the services ran see it in its argv or environment.
  const std::string seen = tools_.everythingSeen();
  for (const std::string& secret : secrets_) {
    EXPECT_EQ(seen.find(secret), std::string::npos)
        << "a tool got a profile's private key in its argv or environment";
  }
  client_.reset();
  bus_.reset();
  removeTree(runtimeDir_);
}

// With the prefix "tarnivex-vpnd-test-", the variant "pilot" gives "<bin
// dir>/tarnivex-vpnd-test-pilot".
std::string VpndHarness::binary(const std::string& variant) const {
  const std::string dir = options_.binaryDir.empty() ? TARNIVEX_BIN_DIR : options_.binaryDir;
  return dir + "/" + options_.binaryPrefix + variant;
}

// The first element is the program and the rest its arguments. `ip netns exec` replaces itself
// with the service, so the child's pid is the service's own in both forms.
std::vector<std::string> VpndHarness::launch(const std::string& variant) const {
  if (options_.netns.empty()) {
    return {binary(variant)};
  }
  return {"/usr/sbin/ip", "netns", "exec", options_.netns, binary(variant)};
}

std::string VpndHarness::stderrOf(const std::string& env) const {
  return readTextFile(logs_ / (env + ".stderr"));
}

std::vector<std::vector<std::string>> VpndHarness::commandsRun() const {
  std::vector<std::vector<std::string>> result;
  for (auto& call : tools_.calls()) {
    // Only this exact three-word call is left out; an `ip monitor` with other arguments would
    // still be listed.
    if (call != std::vector<std::string>{"ip", "monitor", "route"}) {
      result.push_back(std::move(call));
    }
  }
  return result;
}

// `env` picks the binary, the log file and the bus name alike. Owning the name is the sign of
// readiness, so an earlier service of the same `env` must have given it up, or the wait would
// succeed on the old owner. On failure the new process is not kept in `services_`, and the
// exception carries its log.
SpawnedProcess& VpndHarness::startService(const std::string& env,
                                          const std::vector<std::string>& extraEnvironment) {
  const auto argv = launch(env);
  std::vector<std::string> extra = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
  extra.insert(extra.end(), extraEnvironment.begin(), extraEnvironment.end());
  // A restarted service appends to its predecessor's log.
  auto process = std::make_unique<SpawnedProcess>(
      argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), environmentWith(extra),
      logs_ / (env + ".stderr"));
  const std::string name = "com.tarnivex.ClientVpn." + env;
  const auto end = std::chrono::steady_clock::now() + kWaitCeiling;
  while (!client_->nameHasOwner(name)) {
    if (!process->running() || std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("service " + env + " did not come up: " + stderrOf(env));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  services_.emplace_back(env, std::move(process));
  // Removes the replies to the polling above and any signals sent during startup, so a test counts
  // from a running service.
  client_->clearEvents();
  // The vector holds pointers, so this reference survives later starts that make it grow.
  return *services_.back().second;
}

SpawnedProcess& VpndHarness::service(const std::string& env) {
  for (auto& [name, process] : services_) {
    if (name == env) {
      return *process;
    }
  }
  throw std::runtime_error("no service " + env);
}

// The process is local and not added to `services_`, so service() cannot find it, but its log
// lands in the same folder and gets the same checks at the end. Without a bus, the address names a
// socket in the log folder that nothing here creates.
int VpndHarness::runServiceToExit(const std::string& variant, std::chrono::milliseconds timeout,
                                  bool withBus) {
  const std::string address =
      withBus ? bus_->address() : "unix:path=" + (logs_ / "no-such-bus-socket");
  const auto argv = launch(variant);
  SpawnedProcess process(argv.front(), {argv.begin() + 1, argv.end()},
                         environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=" + address}),
                         logs_ / (variant + ".stderr"));
  const auto status = process.waitForExit(timeout);
  if (!status) {
    throw std::runtime_error("service " + variant + " did not exit in time");
  }
  return *status;
}

// For `env` "pilot" and `iface` "x0" this leaves the interface x0, the block "tarnivex_pilot", and
// the files "x0.conf", "pilot-dns" and "active-environment". The last has one name for all
// environments and tells them apart by its content, here "pilot" and a newline.
void VpndHarness::pretendTunnelUp(const std::string& env, const std::string& iface) {
  tools_.addInterface(iface);
  tools_.addIpv6Block("tarnivex_" + env);
  writeTextFile(runtimeFile(iface + ".conf"), validProfile(), 0600);
  writeTextFile(runtimeFile(env + "-dns"), kValidDns, 0600);
  writeTextFile(runtimeFile("active-environment"), env + "\n", 0600);
}

}  // namespace tarnivex::testing
