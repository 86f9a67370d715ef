// A stand-in tunnel service on the test bus for the answers the real one
// never gives: odd replies, late replies, an error name of our choosing.
// It owns a service name, so its StateChanged signals count as genuine.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnivex::testing {

class StubService {
 public:
  struct Answer {
    // GVariant text of the reply tuple, e.g. "('BUSY',)"; unused when
    // `errorName` is set.
    std::string reply;
    std::string errorName;
    std::string message;
    int delayMilliseconds = 0;
  };

  // Connects to the bus at `address`, exports the object and owns
  // `busName`; throws when the name cannot be had.
  StubService(const std::string& address, const std::string& busName);
  ~StubService();
  StubService(const StubService&) = delete;
  StubService& operator=(const StubService&) = delete;

  // Unanswered methods get an error reply.
  void answer(const std::string& method, Answer answer);
  // Each call received: the method name, then its parameters as GVariant text.
  std::vector<std::string> calls();

  // Broadcasts StateChanged and returns once the bus has routed it.
  void emitStateChanged(const std::string& environment, const std::string& state);

 private:
  void run(const std::string& address, const std::string& busName);
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<GSource*> timers_;  // delayed replies, touched by the stub thread only
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

// Broadcasts StateChanged from `connection` and returns once the bus has
// routed it: a round trip after the signal orders it before anything the
// caller sends afterwards.
void emitStateChangedFrom(GDBusConnection* connection, const std::string& environment,
                          const std::string& state);

}  // namespace tarnivex::testing
