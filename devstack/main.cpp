// tarnivex-devstack: the provider stand-in as a program. Prints its base URL
// on standard output once it listens (the one line a launcher waits for),
// logs one line per request on standard error, and ends on SIGINT or
// SIGTERM.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#include "http_server.h"
#include "program_options.h"
#include "provider.h"
#include "wg_node_control.h"

namespace {

// Runs the provider and its HTTP server on a GLib main loop until a signal stops it. The options
// choose the node control, the provider works on that node, and the server hands requests to the
// provider, so they are built in this order and destroyed in reverse. Exit status 2 means unusable
// options, 1 an exception while starting or running.
void LogLine(const std::string& line) {
  std::fprintf(stderr, "tarnivex-devstack: %s\n", line.c_str());
  std::fflush(stderr);
}

// The source is kept on purpose: main removes both signal sources by id at the end, which needs
// them still attached.
gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnivex::devstack;
  const ParsedOptions parsed = ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.helpAsked) {
    std::fputs(parsed.message.c_str(), stdout);
    return 0;
  }
  if (!parsed.options.has_value()) {
    LogLine(parsed.message + " (see --help)");
    return 2;
  }
  const ProgramOptions& options = *parsed.options;

  std::unique_ptr<NodeControl> node;
  if (options.wg.has_value()) {
    node = std::make_unique<WgNodeControl>(*options.wg);
  } else {
    node = std::make_unique<DetachedNodeControl>();
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Attached before the server starts; a signal caught during startup is dispatched once the loop
  // runs.
  const guint onInterrupt = g_unix_signal_add(SIGINT, Quit, loop);
  const guint onTerminate = g_unix_signal_add(SIGTERM, Quit, loop);
  int status = 0;
  try {
    Provider provider(options.provider, *node, Clock{}, LogLine);
    HttpServer server(provider, options.port, LogLine);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    std::printf("%s\n", url.c_str());
    // Standard output is fully buffered on a pipe, so without the flush a launcher would wait
    // forever.
    std::fflush(stdout);
    LogLine("listening on " + url +
            (options.wg.has_value() ? ", node interface " + options.wg->interfaceName
                                    : ", no node interface"));
    g_main_loop_run(loop);
    LogLine("stopping");
  } catch (const std::exception& error) {
    LogLine(error.what());
    status = 1;
  }
  g_source_remove(onInterrupt);
  g_source_remove(onTerminate);
  g_main_loop_unref(loop);
  return status;
}
