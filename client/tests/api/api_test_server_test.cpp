// The test server's own end: whatever state a client left its connection
// in, the server goes at once, so that a test that failed halfway fails
// instead of hanging in its teardown.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api_test_server.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client {
namespace {

using tarnivex::testing::kWaitCeiling;
using tarnivex::testing::RunUntil;
using testing::ApiTestServer;
using testing::ServerCertificate;

// The first flight of a real TLS client (its ClientHello), as written by a
// client whose peer hangs up before answering.
std::string ClientHello() {
  GInputStream* silence = g_memory_input_stream_new();
  GOutputStream* written = g_memory_output_stream_new_resizable();
  GIOStream* wire = g_simple_io_stream_new(silence, written);
  std::string hello;
  if (GIOStream* tls = g_tls_client_connection_new(wire, nullptr, nullptr)) {
    // Fails at the end of `silence`, once the hello is out.
    g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr);
    auto* memory = G_MEMORY_OUTPUT_STREAM(written);
    hello.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                 g_memory_output_stream_get_data_size(memory));
    g_object_unref(tls);
  }
  g_object_unref(wire);
  g_object_unref(written);
  g_object_unref(silence);
  return hello;
}

// Closing a TLS connection waits for its handshake, and the server's
// handshake (on a GLib worker thread) waits for the client with no time
// limit: a client that stopped halfway must not hold the teardown.
TEST(ApiTestServerTest, GoesAtOnceWhileAClientHasStoppedHalfwayThroughItsHandshake) {
  ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()))
      << "no TLS backend: glib-networking is not installed";
  const std::string hello = ClientHello();
  ASSERT_FALSE(hello.empty()) << "no ClientHello to send";
  GTlsCertificate* certificate = ServerCertificate();
  auto server = std::make_unique<ApiTestServer>(certificate);
  g_object_unref(certificate);

  // The client sends its hello and sees the server answer it, then says
  // nothing more: the server's handshake is under way, waiting for it.
  g_autoptr(GSocketClient) connector = g_socket_client_new();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect_to_host(connector, "127.0.0.1", server->port(), nullptr, &error);
  ASSERT_NE(connection, nullptr) << error->message;
  GSocket* socket = g_socket_connection_get_socket(connection);
  ASSERT_EQ(g_socket_send(socket, hello.data(), hello.size(), nullptr, nullptr),
            static_cast<gssize>(hello.size()));
  ASSERT_TRUE(RunUntil([&] { return g_socket_condition_check(socket, G_IO_IN) != 0; }))
      << "the server never answered the hello";
  char recordType = 0;
  ASSERT_EQ(g_socket_receive(socket, &recordType, 1, nullptr, nullptr), 1) << "the server hung up";
  ASSERT_EQ(recordType, 0x16) << "the server's answer is no TLS handshake record";

  // Destroyed on a thread of its own, so that a teardown that blocks fails
  // the test instead of hanging the program.
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> gone = destroyed->get_future();
  std::thread destroyer([doomed = server.release(), destroyed] {
    delete doomed;
    destroyed->set_value();
  });
  if (gone.wait_for(kWaitCeiling) != std::future_status::ready) {
    // Left as they are: the thread blocked in the teardown, and the client
    // it waits on still connected; the end of the program takes both.
    destroyer.detach();
    static_cast<void>(g_steal_pointer(&connection));
    FAIL() << "the server's teardown waited on the client's handshake";
  }
  destroyer.join();
}

}  // namespace
}  // namespace tarnivex::client
