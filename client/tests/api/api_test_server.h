// A real HTTP server for the API client's tests: libsoup's SoupServer on
// 127.0.0.1 with a port the system picks, on the same main loop as the
// client. It records what arrives and answers from a per-path script, and
// can hold an answer back before its headers or in the middle of its body.
// It goes at once whatever state its clients left their connections in.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client::testing {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;
  std::string path;  // %-escapes decoded
  std::optional<std::string> query;
  std::vector<Header> headers;  // in the order libsoup keeps them
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  enum class Hold {
    kNone,     // status, headers and body at once
    kHeaders,  // nothing at all until `release` (never when absent)
    kBody,     // status and headers at once (chunked), the body at `release`
    kRaw,      // `body` as the whole answer, bytes as they are, then hang up
  };

  ScriptedReply() = default;
  ScriptedReply(int status, std::optional<std::string> contentType = std::nullopt,
                std::string body = "", std::vector<Header> headers = {}, Hold hold = Hold::kNone,
                std::optional<std::chrono::milliseconds> release = std::nullopt)
      : status(status),
        contentType(std::move(contentType)),
        body(std::move(body)),
        headers(std::move(headers)),
        hold(hold),
        release(release) {}

  int status = 200;
  std::optional<std::string> contentType;  // no Content-Type header when absent
  std::string body;
  std::vector<Header> headers;
  Hold hold = Hold::kNone;
  std::optional<std::chrono::milliseconds> release;
};

class ApiTestServer {
 public:
  // With a certificate (and its key), the server speaks HTTPS.
  explicit ApiTestServer(GTlsCertificate* tlsCertificate = nullptr);
  ~ApiTestServer();
  ApiTestServer(const ApiTestServer&) = delete;
  ApiTestServer& operator=(const ApiTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // scheme://127.0.0.1:port with `path` ("" or "/").
  BaseUri baseUri(std::string path = "") const;

  // The answer for one request path (escaped, with /v1); other paths get
  // 200 with an empty body.
  void Script(const std::string& path, ScriptedReply reply) { replies_[path] = std::move(reply); }

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  // How many answers had their status line and headers written.
  int headersWritten() const { return headersWritten_; }

 private:
  static void Handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer self);
  static void KeepConnection(SoupServer*, SoupServerMessage* message, gpointer self);
  void Answer(SoupServerMessage* message, const ScriptedReply& reply);
  void Later(std::chrono::milliseconds delay, std::function<void()> run);

  SoupServer* server_ = nullptr;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<guint> timers_;
  std::vector<SoupServerMessage*> held_;  // referenced until the server goes
  std::vector<GSocket*> connections_;     // every client connection's socket, referenced
  int headersWritten_ = 0;
};

// The fixtures' certificate for 127.0.0.1, with its key, for an HTTPS
// server; the caller owns the reference.
GTlsCertificate* ServerCertificate();

// A port on 127.0.0.1 that refuses connections: bound, then closed again.
std::uint16_t ClosedLoopbackPort();

// What a task ended with.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
Task<void> CaptureInto(Task<T> task, Outcome<T>* out) {
  try {
    out->value.emplace(co_await std::move(task));
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Starts `task` in a scope of its own and runs the main loop until it ends
// (within the tests' wait ceiling; a task still pending then is destroyed).
template <typename T>
Outcome<T> RunToEnd(Task<T> task) {
  Outcome<T> outcome;
  {
    TaskScope scope;
    scope.Spawn(CaptureInto(std::move(task), &outcome), "api test request");
    ::tarnivex::testing::RunUntil([&] { return outcome.done; });
  }
  return outcome;
}

// "value", "ApiException(status, code)", or the kind of the other error, so
// a failed expectation shows what happened instead.
template <typename T>
std::string Describe(const Outcome<T>& outcome);

std::string DescribeError(const std::exception_ptr& error);

template <typename T>
std::string Describe(const Outcome<T>& outcome) {
  if (!outcome.done) {
    return "still pending";
  }
  if (outcome.error) {
    return DescribeError(outcome.error);
  }
  return "value";
}

// Reads a file of the test fixtures folder.
std::string FixtureText(const std::string& name);

}  // namespace tarnivex::client::testing
