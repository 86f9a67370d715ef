// atspi_watch NAME SECONDS: the moment a widget named NAME shows in a program
// on the session's accessibility bus, as the toolkit reports it, for the
// connect benchmark. Looking at the whole widget tree again and again (the
// GUI driver's way) takes a few hundred milliseconds a look; the toolkit's
// own events come within a few.
//
// Prints "ready" once it listens, then, at the first event whose widget is
// named NAME and showing (a label whose text became NAME, or a widget that
// became visible), that moment as wall-clock nanoseconds since the epoch,
// and exits 0. Exits 1 when SECONDS pass first, 2 for a bad command line.
// It must run as the desktop's user: the accessibility bus admits no other.
#include <atspi/atspi.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Watch {
  std::string name;
  GMainLoop* loop = nullptr;
  bool seen = false;
};

long long wallNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void onEvent(AtspiEvent* event, void* data) {
  // Taken first: what follows asks the program over the bus.
  const long long at = wallNanoseconds();
  auto* watch = static_cast<Watch*>(data);
  if (!watch->seen && event->source) {
    gchar* name = atspi_accessible_get_name(event->source, nullptr);
    AtspiStateSet* states = atspi_accessible_get_state_set(event->source);
    if (name && watch->name == name && states &&
        atspi_state_set_contains(states, ATSPI_STATE_SHOWING)) {
      watch->seen = true;
      std::printf("%lld\n", at);
      std::fflush(stdout);
      g_main_loop_quit(watch->loop);
    }
    g_free(name);
    if (states) {
      g_object_unref(states);
    }
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

gboolean onTimeout(void* data) {
  g_main_loop_quit(static_cast<Watch*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s NAME SECONDS\n", argv[0]);
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  Watch watch;
  watch.name = argv[1];
  watch.loop = g_main_loop_new(nullptr, FALSE);
  AtspiEventListener* listener = atspi_event_listener_new(onEvent, &watch, nullptr);
  for (const char* kind :
       {"object:property-change:accessible-name", "object:state-changed:showing"}) {
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener, kind, &error)) {
      std::fprintf(stderr, "cannot listen to %s: %s\n", kind, error ? error->message : "?");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_timeout_add_seconds(static_cast<guint>(std::atoi(argv[2])), onTimeout, &watch);
  g_main_loop_run(watch.loop);
  return watch.seen ? 0 : 1;
}
