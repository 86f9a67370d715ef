// tarnivex-devstack as a launcher runs it: on a port it picks, answering
// over loopback HTTP, logging one line per request without secrets, ending
// cleanly on SIGTERM, and refusing a port that is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/main_loop_wait.h"
#include "support/sanitizer_report.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::devstack::testing {
namespace {

using tarnivex::testing::environmentWith;
using tarnivex::testing::readTextFile;
using tarnivex::testing::sanitizerReport;
using tarnivex::testing::SpawnedProcess;
using tarnivex::testing::TempDir;

// Either status and body are filled in, or status stays 0 and error holds the transport's message.
// An HTTP error such as 401 counts as an answer.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string error;
};

// One blocking request with the client's headers, from the calling thread.
HttpAnswer Fetch(const std::string& base, const std::string& method, const std::string& path,
                 const std::string& body = "", const std::string& token = "") {
  // Each call has its own session, so requests made from different threads share no connection or
  // state. The timeout is in seconds and ends a wait on a silent connection.
  SoupSession* session = soup_session_new_with_options("timeout", 20, nullptr);
  SoupMessage* message = soup_message_new(method.c_str(), (base + path).c_str());
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  soup_message_headers_append(headers, "X-Tarnivex-Client", "linux");
  if (!token.empty()) {
    soup_message_headers_append(headers, "Authorization", ("Bearer " + token).c_str());
  }
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "application/json; charset=utf-8", bytes);
    // The message holds its own reference to the bytes, so this one can be dropped before sending.
    g_bytes_unref(bytes);
  }
  HttpAnswer answer;
  GError* error = nullptr;
  // Null means the exchange itself failed, and only then is error set. Responses with a 4xx or 5xx
  // status still come back as bytes.
  GBytes* received = soup_session_send_and_read(session, message, nullptr, &error);
  if (received != nullptr) {
    answer.status = static_cast<int>(soup_message_get_status(message));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(received, &size));
    // GLib may return a null pointer for empty bytes, and assigning from null is undefined even
    // with size 0.
    answer.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(received);
  } else {
    answer.error = error->message;
    g_error_free(error);
  }
  g_object_unref(message);
  g_object_unref(session);
  return answer;
}

// The first line the program prints, within `limit`.
std::optional<std::string> FirstLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Waits in slices of 100 milliseconds so that the limit is checked again even when nothing
    // arrives.
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) {
      continue;
    }
    char c = 0;
    // Reads single bytes so that nothing after the newline is taken from the descriptor. End of
    // file also lands here: a program that exits before finishing its line gives no value at once
    // instead of using up the limit.
    if (read(fd, &c, 1) != 1) {
      return std::nullopt;
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

// Runs the built program as a child process, with its standard output on a descriptor for the
// address line and its standard error in a file that serves as the log.
class Program : public ::testing::Test {
 protected:
  void Launch(const std::vector<std::string>& arguments) {
    int out = -1;
    process_ = std::make_unique<SpawnedProcess>(TARNIVEX_DEVSTACK_PROGRAM, arguments,
                                                environmentWith({}), dir_ / "stderr", &out);
    stdout_ = out;
  }

  // The process object goes before the reading end is closed, so a program still running does not
  // lose its output first.
  void TearDown() override {
    process_.reset();
    if (stdout_ >= 0) {
      close(stdout_);
    }
  }

  std::string ErrorOutput() { return readTextFile(dir_ / "stderr"); }

  // SIGTERM, then a clean exit within a bound.
  void ExpectCleanStop() {
    process_->signal(SIGTERM);
    // No value means the program was still running after 10 seconds. Otherwise this is the raw
    // wait status, which has to go through the WIF macros: death by the signal itself would not
    // count as a clean exit.
    const std::optional<int> status = process_->waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ErrorOutput();
    // The report is checked apart from the exit status, so a sanitizer finding is shown with its
    // own text.
    EXPECT_EQ(sanitizerReport(ErrorOutput()), "");
  }

  TempDir dir_;
  std::unique_ptr<SpawnedProcess> process_;
  // -1 means that nothing was launched and there is nothing to close.
  int stdout_ = -1;
};

// With port 0 the system chooses a free port, so the base address can only be learned from the
// first line printed. Every later request is built on that line.
TEST_F(Program, AnswersOverLoopbackOnThePortItPickedAndLogsNoSecret) {
  Launch({"--port=0"});
  const std::optional<std::string> base = FirstLine(stdout_, tarnivex::testing::kWaitCeiling);
  ASSERT_TRUE(base.has_value()) << ErrorOutput();
  ASSERT_TRUE(base->starts_with("http://127.0.0.1:")) << *base;
  EXPECT_NE(*base, "http://127.0.0.1:8080");

  const HttpAnswer login =
      Fetch(*base, "POST", "/v1/auth/login", R"({"username":"demo","password":"tarnivex-demo"})");
  ASSERT_EQ(login.status, 200) << login.error << login.body;
  const auto session = nlohmann::json::parse(login.body);
  const std::string access = session.at("accessToken");
  const std::string refresh = session.at("refreshToken");
  const HttpAnswer me = Fetch(*base, "GET", "/v1/auth/me", "", access);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(nlohmann::json::parse(me.body).at("username"), "demo");
  // The refresh token travels in the body and the access token in a header, so both ways a secret
  // could reach the log are exercised.
  EXPECT_EQ(
      Fetch(*base, "POST", "/v1/auth/refresh", R"({"refreshToken":")" + refresh + R"("})").status,
      200);
  EXPECT_EQ(Fetch(*base, "GET", "/auth/forgot-password").status, 200);

  // The program is stopped before the log is read, so every line it was going to write is in the
  // file.
  ExpectCleanStop();
  const std::string log = ErrorOutput();
  // The newline directly after the status shows that the line ends there and carries nothing else
  // about the request.
  EXPECT_NE(log.find("POST /v1/auth/login 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/auth/me 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /auth/forgot-password 200\n"), std::string::npos) << log;
  for (const std::string& secret : {std::string("tarnivex-demo"), access, refresh}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

// Holds one request for ten minutes and shows that others are still served meanwhile, and that
// SIGTERM does not wait for the held answer.
TEST_F(Program, StalledAnswerHoldsNoOtherRequestAndEndsWithTheProgram) {
  Launch({"--port=0"});
  const std::optional<std::string> base = FirstLine(stdout_, std::chrono::seconds(20));
  ASSERT_TRUE(base.has_value()) << ErrorOutput();
  const std::string token =
      nlohmann::json::parse(Fetch(*base, "POST", "/v1/auth/login",
                                  R"({"username":"demo","password":"tarnivex-demo"})")
                                .body)
          .at("accessToken");
  // Longer than the test: only the program's end releases it.
  ASSERT_EQ(Fetch(*base, "POST", "/control/fault", R"({"route":"GET /v1/access","stallMs":600000})")
                .status,
            200);

  // The flag is atomic because this thread reads it while the waiter may be writing it. The answer
  // itself is a plain object and is read only after the join.
  std::atomic<bool> stalledDone = false;
  HttpAnswer stalled;
  std::thread waiter([&] {
    stalled = Fetch(*base, "GET", "/v1/access", "", token);
    stalledDone = true;
  });
  // Once the stalled request is in, others still get their answers.
  for (int i = 0; i < 200 && ErrorOutput().find("GET /v1/access 200 (held") == std::string::npos;
       ++i) {
    // Polling no descriptors is just a sleep: 200 rounds of 25 milliseconds wait up to 5 seconds
    // for the log to show the held request. Without this wait, the GET of /v1/access below could
    // arrive first and take the stall itself.
    poll(nullptr, 0, 25);
  }
  EXPECT_EQ(Fetch(*base, "GET", "/v1/devices", "", token).status, 200);
  // The same route answers at once, because the fault applied to one request and the waiter has
  // used it.
  EXPECT_EQ(Fetch(*base, "GET", "/v1/access", "", token).status, 200);
  EXPECT_FALSE(stalledDone);

  // Stopping comes before the join: it is the program's end that breaks the waiter's connection
  // and lets its thread finish.
  ExpectCleanStop();
  waiter.join();
  // The held request ends without any HTTP answer, not with a late 200.
  EXPECT_EQ(stalled.status, 0);
}

// Tells two failures apart by exit code: 1 when the port cannot be listened on and 2 when the
// command line is refused.
TEST_F(Program, TakenPortStopsItNamingThePort) {
  // Close-on-exec keeps the launched program from inheriting the socket that occupies the port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // The address was bound with port 0, so the port actually assigned has to be read back, in
  // network byte order.
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  Launch({"--port=" + port});
  const std::optional<int> status = process_->waitForExit(std::chrono::seconds(20));
  // The holder is closed only after the program has exited or the wait has run out, so the port
  // stays taken throughout the attempt.
  close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(ErrorOutput().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
      << ErrorOutput();

  Launch({"--port=nope"});
  const std::optional<int> refused = process_->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == 2);
}

}  // namespace
}  // namespace tarnivex::devstack::testing
