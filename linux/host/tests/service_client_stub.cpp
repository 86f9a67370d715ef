/*
 * Plays the service's side of the D-Bus interface for client tests. The constructor starts a
 * thread with its own GLib main loop and returns only when the object is exported and the bus name
 * owned, or throws. Incoming calls are handled in that thread, which records them and looks up the
 * prepared answer, while the test changes answers and reads the record from its own thread; one
 * mutex guards both. An answer goes out at once or from a timer, and the destructor hands its
 * cleanup to the same thread before joining it.
 */
#include "service_client_stub.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "vpnd_harness.h"

namespace tarnivex::testing {
namespace {

// Written out here rather than taken from the client, so a wrong name in
// the client shows.
constexpr char kXml[] = R"(<node>
  <interface name="com.tarnivex.ClientVpn1">
    <method name="Authorize"><arg type="b" direction="out"/></method>
    <method name="GetState">
      <arg type="s" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="StartTunnel">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="StopTunnel">
      <arg type="s" direction="in"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Consumes `invocation`: every call is answered exactly once.
void reply(GDBusMethodInvocation* invocation, const StubService::Answer& answer) {
  // An error name takes precedence: the reply text is then not even parsed.
  if (!answer.errorName.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, answer.errorName.c_str(),
                                               answer.message.c_str());
    return;
  }
  // No type is given, so it is taken from the text itself: "('x',)" becomes a tuple of one string.
  GVariant* value = g_variant_parse(nullptr, answer.reply.c_str(), nullptr, nullptr, nullptr);
  // A reply text that does not parse comes back to the caller as an error carrying that text, so a
  // mistake in a test shows at once and not as a timeout.
  if (!value) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.example.Stub.Error.BadAnswer",
                                               answer.reply.c_str());
    return;
  }
  // Unlike return_value, this does not hold the reply to the declared
  // signature, so a reply of the wrong type reaches the caller.
  g_autoptr(GDBusMessage) message =
      g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  g_dbus_message_set_body(message, value);
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), message,
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  // The return functions used above give up the invocation themselves. Sending the message
  // directly does not, so it is released here.
  g_object_unref(invocation);
}

// Belongs to the timer. A null invocation marks a call that has been answered.
struct DelayedReply {
  GDBusMethodInvocation* invocation;
  StubService::Answer answer;
};

}  // namespace

StubService::StubService(const std::string& address, const std::string& busName) {
  // A context of its own lets the stub answer even while the test's thread is blocked in a
  // synchronous call.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([&] {
    // Method calls are dispatched in the context that was thread-default
    // when the object was registered: this thread's.
    g_main_context_push_thread_default(context_);
    try {
      run(address, busName);
      ready.set_value();
    } catch (...) {
      // Carries the failure over to the constructor, where get() throws it again. The loop is
      // never entered, so the thread ends and can be joined.
      ready.set_exception(std::current_exception());
      g_main_context_pop_thread_default(context_);
      return;
    }
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  try {
    started.get();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the cleanup is repeated here.
    // The thread still uses the context until it ends, and destroying a joinable std::thread would
    // end the process.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw;
  }
}

void StubService::run(const std::string& address, const std::string& busName) {
  connection_ = connectToTestBus(address);
  static const GDBusInterfaceVTable vtable = {&StubService::onMethodCall, nullptr, nullptr, {}};
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The object is exported before the name is requested, so a client that sees the name finds the
  // object there. `this` comes back as the last argument of onMethodCall.
  if (!g_dbus_connection_register_object(connection_, "/com/tarnivex/ClientVpn",
                                         node->interfaces[0], &vtable, this, nullptr, nullptr)) {
    throw std::runtime_error("stub: cannot export the object");
  }
  // Any other code is a failure. With 2, for example, the stub would only be queued for the name
  // and calls would go to its present owner.
  const guint32 code = requestBusName(connection_, busName);
  if (code != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    throw std::runtime_error("stub: cannot own " + busName);
  }
}

StubService::~StubService() {
  // In the stub's own thread: replies still waiting are answered (as
  // errors) before the connection closes, so no caller is left hanging.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<StubService*>(data);
        for (GSource* timer : self->timers_) {
          // Destroying a timer that has not fired runs its cleanup function, which answers the
          // waiting call. For one that has fired, only the stub's own reference is left to drop.
          g_source_destroy(timer);
          g_source_unref(timer);
        }
        self->timers_.clear();
        g_dbus_connection_close_sync(self->connection_, nullptr, nullptr);
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  // After the join no other thread runs the loop or reads the members, so they can be released.
  thread_.join();
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void StubService::answer(const std::string& method, Answer answer) {
  std::lock_guard guard(mutex_);
  // Replaces an earlier answer for the same method and holds for all its calls until changed.
  answers_[method] = std::move(answer);
}

std::vector<std::string> StubService::calls() {
  std::lock_guard guard(mutex_);
  return calls_;
}

void StubService::emitStateChanged(const std::string& environment, const std::string& state) {
  emitStateChangedFrom(connection_, environment, state);
}

void StubService::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StubService*>(data);
  // Used when the test has prepared nothing for the method: the caller gets an error at once.
  Answer answer{"", "com.example.Stub.Error.NotAnswered", "no answer set", 0};
  {
    // Held only to record the call and copy the answer, so the test can change answers while a
    // reply is being sent or delayed.
    std::lock_guard guard(self->mutex_);
    g_autofree gchar* text = g_variant_print(parameters, FALSE);
    // A StopTunnel call for pilot is recorded as "StopTunnel ('pilot',)".
    self->calls_.push_back(std::string(method) + " " + text);
    if (const auto found = self->answers_.find(method); found != self->answers_.end()) {
      answer = found->second;
    }
  }
  if (answer.delayMilliseconds == 0) {
    reply(invocation, answer);
    return;
  }
  // A timer rather than a sleep: the stub keeps answering other calls.
  GSource* timer = g_timeout_source_new(answer.delayMilliseconds);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* delayed = static_cast<DelayedReply*>(data);
        // Taking the invocation out leaves null behind, so the cleanup function does not answer
        // the same call again.
        reply(std::exchange(delayed->invocation, nullptr), delayed->answer);
        return G_SOURCE_REMOVE;
      },
      new DelayedReply{invocation, answer},
      [](gpointer data) {
        auto* delayed = static_cast<DelayedReply*>(data);
        // Still set only when the timer was destroyed before it fired, as the destructor does.
        if (delayed->invocation) {
          reply(delayed->invocation, {"", "com.example.Stub.Error.Gone", "stub gone", 0});
        }
        delete delayed;
      });
  // The context takes a reference of its own; the one from creating the timer stays with the list
  // until the destructor.
  g_source_attach(timer, self->context_);
  self->timers_.push_back(timer);  // the stub thread's alone
}

void emitStateChangedFrom(GDBusConnection* connection, const std::string& environment,
                          const std::string& state) {
  // No destination is named, so the signal goes to every subscriber on the bus.
  g_dbus_connection_emit_signal(connection, nullptr, "/com/tarnivex/ClientVpn",
                                "com.tarnivex.ClientVpn1", "StateChanged",
                                g_variant_new("(ss)", environment.c_str(), state.c_str()), nullptr);
  // A round trip to the bus whose result is not used. The bus handles a connection's messages in
  // order, so once GetId is answered it has already taken the signal.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

}  // namespace tarnivex::testing
