// Time limits, transport failures and the end of the client: a server that
// holds its answer back, a port nobody listens on, close() and destruction
// while requests wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "api_test_server.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using tarnivex::testing::RunFor;
using tarnivex::testing::RunUntil;
using testing::ApiTestServer;
using testing::CaptureInto;
using testing::Describe;
using testing::Outcome;
using testing::RunToEnd;
using testing::ScriptedReply;
using Hold = ScriptedReply::Hold;

// Requests from a real ApiClient run against an ApiTestServer scripted to stall, break off or
// answer late, and the Describe() text of the outcome is compared with the expected one. A single
// request goes through RunToEnd. Requests that must be caught midway are spawned into a TaskScope
// and store their result in an Outcome, while RunUntil runs until a done flag or the server's
// header count shows the wanted moment. Locals are declared in the order server, client, outcomes,
// scope, so the scope goes first and its tasks never outlive what they point to.
constexpr const char* kTimeoutMessage =
    "La conexión con Tarnivex tardó demasiado. Comprueba internet e inténtalo de nuevo.";

// An exception_ptr can only be inspected by rethrowing it. Another exception type becomes a fixed
// text, so the caller's comparison fails and shows it instead of the exception leaving the test.
std::string SafeMessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.safeMessage();
  } catch (...) {
    return "(not an ApiException)";
  }
}

struct LimitCase {
  const char* name;
  Hold hold;
  // Empty in the rows that must time out; 800ms in the rows where the held phase has to finish.
  std::optional<std::chrono::milliseconds> release;
  std::chrono::milliseconds headerLimit;
  std::chrono::milliseconds bodyLimit;
  std::string outcome;
  // 0 only when the answer is held before its headers and not released; a body hold or a released
  // header hold gives 1.
  int headersWritten;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientTimeLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ApiClientTimeLimitTest, EachPhaseHasItsOwnLimit) {
  const LimitCase& c = GetParam();
  ApiTestServer server;
  server.Script("/v1/slow",
                ScriptedReply{200, "application/json", R"({"ok":true})", {}, c.hold, c.release});
  server.Script("/v1/next", ScriptedReply{200, "application/json", "1"});
  ApiClient client(server.baseUri(), "linux", std::nullopt, c.headerLimit, c.bodyLimit);

  const auto outcome = RunToEnd(client.get("/slow", std::nullopt));
  EXPECT_EQ(Describe(outcome), c.outcome);
  // The phase the server stopped in.
  EXPECT_EQ(server.headersWritten(), c.headersWritten);
  // Rows that expect a value carry no error, and rethrowing a null exception_ptr is undefined.
  if (outcome.error) {
    EXPECT_EQ(SafeMessageOf(outcome.error), kTimeoutMessage);
  }

  // A time-out leaves nothing behind: the next request goes through.
  const auto next = RunToEnd(client.get("/next", std::nullopt));
  // The client is the same one, so this also shows that the short 300ms limit is counted afresh
  // for a new request.
  EXPECT_EQ(Describe(next), "value");
}

// The 800ms delay lies between the two limits on purpose. In SlowHeadersWithinTheirLimit the
// body's 300ms may start only once the headers are in; counted from the start of the request it
// would expire 500ms before they arrive.
INSTANTIATE_TEST_SUITE_P(
    Phases, ApiClientTimeLimitTest,
    ::testing::Values(
        LimitCase{"HeadersNeverSent", Hold::kHeaders, std::nullopt, 300ms, 5s,
                  "ApiException(0, NETWORK_TIMEOUT)", 0},
        LimitCase{"BodyStalledAfterHeaders", Hold::kBody, std::nullopt, 5s, 300ms,
                  "ApiException(0, NETWORK_TIMEOUT)", 1},
        // Slower than the other phase's limit, within its own: fine. A
        // single limit over both phases, or the wrong one, fails these.
        LimitCase{"SlowHeadersWithinTheirLimit", Hold::kHeaders, 800ms, 5s, 300ms, "value", 1},
        LimitCase{"SlowBodyWithinItsLimit", Hold::kBody, 800ms, 300ms, 5s, "value", 1}));

TEST(ApiClientTransportTest, RefusedConnectionIsANetworkError) {
  const std::uint16_t port = testing::ClosedLoopbackPort();
  ApiClient client(BaseUri{"http", "127.0.0.1", port, ""}, "linux", std::nullopt, 2s, 2s);
  const auto outcome = RunToEnd(client.get("/auth/me", "token"));
  // Status 0 means no usable HTTP answer, as for a time-out; only the code and the message tell
  // the two apart.
  EXPECT_EQ(Describe(outcome), "ApiException(0, NETWORK_ERROR)");
  EXPECT_EQ(SafeMessageOf(outcome.error),
            "No se pudo conectar con Tarnivex. Comprueba internet e inténtalo de nuevo.");
}

struct BrokenAnswerCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const BrokenAnswerCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientBrokenAnswerTest : public ::testing::TestWithParam<BrokenAnswerCase> {};

TEST_P(ApiClientBrokenAnswerTest, IsANetworkError) {
  ApiTestServer server;
  server.Script("/v1/broken", ScriptedReply{200, std::nullopt, GetParam().bytes, {}, Hold::kRaw});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 2s, 2s);
  // Status 0 is expected even in the rows whose bytes begin with a 200 status line: an answer that
  // breaks off does not count as one.
  EXPECT_EQ(Describe(RunToEnd(client.get("/broken", std::nullopt))),
            "ApiException(0, NETWORK_ERROR)");
}

// The cut rows promise more than they deliver: Content-Length 100 with 6 bytes sent, and a chunk
// of hex a, that is 10 bytes, with 5 sent. The fragment must not reach the JSON decoder, which
// would report INVALID_RESPONSE with 502 instead.
INSTANTIATE_TEST_SUITE_P(
    Transport, ApiClientBrokenAnswerTest,
    ::testing::Values(BrokenAnswerCase{"HangUpBeforeAnswering", ""},
                      BrokenAnswerCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
                      BrokenAnswerCase{"BodyCutShort",
                                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 100\r\n\r\n{\"id\":"},
                      BrokenAnswerCase{
                          "ChunkCutShort",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n[1,2,"}));

TEST(ApiClientConcurrencyTest, OneSessionServesRequestsThatOverlap) {
  ApiTestServer server;
  server.Script("/v1/stuck", ScriptedReply{200, "application/json", "1", {}, Hold::kHeaders});
  server.Script("/v1/quick", ScriptedReply{200, "application/json", "2"});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 1s, 1s);

  Outcome<std::optional<Json>> stuck;
  Outcome<std::optional<Json>> quick;
  TaskScope scope;
  scope.Spawn(CaptureInto(client.get("/stuck", std::nullopt), &stuck), "stuck");
  scope.Spawn(CaptureInto(client.get("/quick", std::nullopt), &quick), "quick");
  ASSERT_TRUE(RunUntil([&] { return quick.done; }));
  EXPECT_EQ(Describe(quick), "value");
  // This proves the overlap. If the session queued its requests, the quick one could finish only
  // after the stuck one had used up its 1s header limit.
  EXPECT_FALSE(stuck.done);
  ASSERT_TRUE(RunUntil([&] { return stuck.done; }));
  EXPECT_EQ(Describe(stuck), "ApiException(0, NETWORK_TIMEOUT)");
}

// close() ends what waits in either phase with its own error: not a
// time-out, not a network failure, so nobody shows a message for it.
TEST(ApiClientCloseTest, EndsPendingRequestsAsCancelledAndRefusesNewOnes) {
  ApiTestServer server;
  server.Script("/v1/headers", ScriptedReply{200, "application/json", "1", {}, Hold::kHeaders});
  server.Script("/v1/body", ScriptedReply{200, "application/json", "2", {}, Hold::kBody});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 5s, 5s);

  Outcome<std::optional<Json>> waitingForHeaders;
  Outcome<std::optional<Json>> waitingForBody;
  TaskScope scope;
  scope.Spawn(CaptureInto(client.get("/headers", std::nullopt), &waitingForHeaders), "headers");
  scope.Spawn(CaptureInto(client.get("/body", std::nullopt), &waitingForBody), "body");
  // Only /body can write headers, since /headers is held before them, so a count of 1 means that
  // request has reached its body phase.
  ASSERT_TRUE(RunUntil([&] { return server.headersWritten() == 1; }));
  // The header count says nothing about /headers; two recorded requests show that it is waiting at
  // the server too.
  ASSERT_EQ(server.requests().size(), 2u);

  client.close();
  ASSERT_TRUE(RunUntil([&] { return waitingForHeaders.done && waitingForBody.done; }));
  EXPECT_EQ(Describe(waitingForHeaders), "ApiRequestCancelled");
  EXPECT_EQ(Describe(waitingForBody), "ApiRequestCancelled");

  EXPECT_EQ(Describe(RunToEnd(client.get("/later", std::nullopt))), "ApiRequestCancelled");
  // Still 2: the request made after close() was refused without reaching the server.
  EXPECT_EQ(server.requests().size(), 2u);
  client.close();  // again: nothing happens
}

TEST(ApiClientCloseTest, DestroyingTheClientEndsItsRequestsWithoutTouchingIt) {
  ApiTestServer server;
  server.Script("/v1/body", ScriptedReply{200, "application/json", "2", {}, Hold::kBody});
  // Held by pointer so that the client can be destroyed while its request is still suspended in
  // the scope below.
  auto client = std::make_unique<ApiClient>(server.baseUri(), "linux", std::nullopt, 5s, 5s);

  Outcome<std::optional<Json>> outcome;
  TaskScope scope;
  scope.Spawn(CaptureInto(client->get("/body", std::nullopt), &outcome), "body");
  ASSERT_TRUE(RunUntil([&] { return server.headersWritten() == 1; }));
  // The suspended request resumes after this, so its remaining steps may use only state that does
  // not belong to the client.
  client.reset();
  ASSERT_TRUE(RunUntil([&] { return outcome.done; }));
  EXPECT_EQ(Describe(outcome), "ApiRequestCancelled");
}

TEST(ApiClientCloseTest, DestroyingAWaitingRequestCancelsItQuietly) {
  ApiTestServer server;
  server.Script("/v1/headers", ScriptedReply{200, "application/json", "1", {}, Hold::kHeaders});
  server.Script("/v1/body", ScriptedReply{200, "application/json", "2", {}, Hold::kBody});
  server.Script("/v1/next", ScriptedReply{200, "application/json", "3"});
  ApiClient client(server.baseUri(), "linux", std::nullopt, 300ms, 300ms);

  Outcome<std::optional<Json>> first;
  Outcome<std::optional<Json>> second;
  {
    // The inner block destroys the scope, and with it both waiting tasks, while the client and the
    // outcomes live on.
    TaskScope scope;
    scope.Spawn(CaptureInto(client.get("/headers", std::nullopt), &first), "headers");
    scope.Spawn(CaptureInto(client.get("/body", std::nullopt), &second), "body");
    ASSERT_TRUE(RunUntil([&] { return server.headersWritten() == 1; }));
  }
  // Past both limits: a deadline left armed would fire into a dead frame.
  RunFor(600ms);
  // The capturing tasks were destroyed before they could store anything, so neither a value nor a
  // cancellation error is recorded.
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(second.done);
  const auto next = RunToEnd(client.get("/next", std::nullopt));
  EXPECT_EQ(Describe(next), "value");
}

}  // namespace
}  // namespace tarnivex::client
