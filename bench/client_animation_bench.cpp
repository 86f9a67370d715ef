// What the client's two animated widgets cost, in this process on a private
// X server: the sign-in scene and the home page's banner, each alone in a
// window of the program's width, run for a while shown, iconified and
// hidden. Shown, a widget should take a few per cent of one core at most;
// where nobody can see it, it should take nothing and paint nothing. The
// X server's own CPU is counted apart: drawing to it costs there too.
//
//   client_animation_bench [--seconds N]   (N seconds per state, default 10)
//
// Prints a table; exits non-zero only when it could not measure.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "client_resources.h"
#include "proc_stats.h"
#include "support/gtk_test_display.h"
#include "ui/animated_login_hero.h"
#include "ui/brand_widgets.h"

// Last: Xlib's macros break the C++ bindings' headers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using tarnivex::bench::cpuSecondsOf;
using Clock = std::chrono::steady_clock;

constexpr int kWindowWidth = 360;
constexpr int kWindowHeight = 690;
// The sign-in page's side margin around the scene.
constexpr int kSceneMargin = 16;
constexpr int kBannerHeight = 190;
constexpr double kShownGoalPercent = 5.0;

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The private X server: the one Xvfb among this process's children.
pid_t findXvfb() {
  pid_t found = -1;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      const auto stat = pid > 0 ? tarnivex::bench::parentAndNameOf(pid) : std::nullopt;
      if (stat && stat->first == getpid() && stat->second == "Xvfb") {
        found = pid;
      }
    }
    closedir(proc);
  }
  return found;
}

// Runs the main loop for `seconds`.
void run(double seconds) {
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_once([&] { loop->quit(); }, static_cast<int>(seconds * 1000));
  loop->run();
}

// Runs the main loop until `done` holds, for at most `seconds`.
bool runUntil(const std::function<bool()>& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      g_usleep(1000);
    }
  }
  return true;
}

struct Counters {
  long draws = 0;   // the widget's draw handler
  long paints = 0;  // the window's frame clock reaching its paint phase
};

struct Sample {
  double seconds = 0;
  double ownCpu = 0;
  double xvfbCpu = 0;
  long draws = 0;
  long paints = 0;
};

Sample measure(double seconds, const Counters& counters, pid_t xvfb) {
  const Counters before = counters;
  const double ownBefore = ownCpuSeconds();
  const double xvfbBefore = cpuSecondsOf(xvfb).value_or(0);
  const auto start = Clock::now();
  run(seconds);
  return {std::chrono::duration<double>(Clock::now() - start).count(), ownCpuSeconds() - ownBefore,
          cpuSecondsOf(xvfb).value_or(0) - xvfbBefore, counters.draws - before.draws,
          counters.paints - before.paints};
}

bool iconified(Gtk::Window& window) {
  auto gdkWindow = window.get_window();
  return gdkWindow && (gdkWindow->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
}

// Iconifies the window and says how. Without a window manager nobody takes
// GTK's request, so the bench then does what a manager does on it (ICCCM):
// it unmaps the window from another connection, which GDK reads as the
// window going iconic.
std::string iconify(Gtk::Window& window, Display* manager) {
  window.iconify();
  if (runUntil([&] { return iconified(window); }, 1.0)) {
    return "gtk_window_iconify";
  }
  XUnmapWindow(manager, GDK_WINDOW_XID(window.get_window()->gobj()));
  XFlush(manager);
  if (runUntil([&] { return iconified(window); }, 5.0)) {
    return "unmapped by a stand-in manager";
  }
  return "";
}

void deiconify(Gtk::Window& window, Display* manager) {
  XMapWindow(manager, GDK_WINDOW_XID(window.get_window()->gobj()));
  XFlush(manager);
  runUntil([&] { return !iconified(window); }, 5.0);
}

struct Widget {
  std::string name;
  Gtk::Widget* widget;
  std::function<bool()> ready;  // pictures loaded
  std::function<bool()> ticking;
};

void printRow(const std::string& widget, const std::string& state, const Sample& s, bool ticking,
              const std::string& goal) {
  std::printf("%-17s %-10s %7.2f %8.2f %9.1f %7ld %7ld  %-7s %s\n", widget.c_str(), state.c_str(),
              100 * s.ownCpu / s.seconds, 100 * s.xvfbCpu / s.seconds, s.draws / s.seconds, s.draws,
              s.paints, ticking ? "yes" : "no", goal.c_str());
}

// One widget through the three states; false when it could not be measured.
bool benchWidget(const std::function<Widget()>& make, double seconds, pid_t xvfb, Display* manager,
                 std::string& iconifyMethod) {
  Gtk::Window window;
  window.set_default_size(kWindowWidth, kWindowHeight);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  window.add(*box);
  Widget w = make();
  box->pack_start(*w.widget, false, false);

  Counters counters;
  w.widget->signal_draw().connect(
      [&counters](const Cairo::RefPtr<Cairo::Context>&) {
        ++counters.draws;
        return false;
      },
      false);
  window.show_all();
  if (!runUntil([&] { return w.ready() && w.ticking(); }, 5.0)) {
    std::fprintf(stderr, "%s: %s\n", w.name.c_str(),
                 w.ready() ? "never started its clock" : "its pictures did not load");
    return false;
  }
  g_signal_connect(gdk_window_get_frame_clock(window.get_window()->gobj()), "after-paint",
                   G_CALLBACK(+[](GdkFrameClock*, long* paints) { ++*paints; }), &counters.paints);
  const std::string label = w.name + " " + std::to_string(w.widget->get_allocated_width()) + "x" +
                            std::to_string(w.widget->get_allocated_height());
  const auto zeroGoal = [](const Sample& s) {
    return s.draws == 0 && s.paints == 0 ? "0 frames: met" : "0 frames: MISSED";
  };

  run(0.5);  // the first frames and the pictures' upload out of the way
  const Sample shown = measure(seconds, counters, xvfb);
  const bool met = 100 * shown.ownCpu / shown.seconds <= kShownGoalPercent;
  printRow(label, "shown", shown, w.ticking(), met ? "<=5 %: met" : "<=5 %: MISSED");

  iconifyMethod = iconify(window, manager);
  if (iconifyMethod.empty()) {
    std::printf("%-17s %-10s could not be iconified\n", label.c_str(), "iconified");
  } else {
    const Sample sample = measure(seconds, counters, xvfb);
    printRow(label, "iconified", sample, w.ticking(), zeroGoal(sample));
    deiconify(window, manager);
  }

  window.hide();
  run(0.2);  // the unmap itself
  const Sample hidden = measure(seconds, counters, xvfb);
  printRow(label, "hidden", hidden, w.ticking(), zeroGoal(hidden));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "--seconds wants a positive number\n");
    return 2;
  }

  tarnivex::testing::GtkTestDisplay display;
  if (!display.ready()) {
    std::fprintf(stderr, "GTK could not open the private display\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();
  tarnivex::client::EnsureClientResources();
  const pid_t xvfb = findXvfb();
  Display* manager = XOpenDisplay(nullptr);
  if (xvfb <= 0 || manager == nullptr) {
    std::fprintf(stderr, "cannot find the private X server\n");
    return 1;
  }

  std::printf(
      "client_animation_bench: %.0f s per state, window %dx%d, Xvfb without a window "
      "manager\n",
      seconds, kWindowWidth, kWindowHeight);
  std::printf("%-17s %-10s %7s %8s %9s %7s %7s  %-7s %s\n", "widget", "state", "cpu %", "xvfb %",
              "frames/s", "draws", "paints", "ticking", "goal");

  std::string iconifyMethod;
  const bool scene = benchWidget(
      [] {
        auto* hero = Gtk::make_managed<tarnivex::client::AnimatedLoginHero>();
        hero->set_margin_start(kSceneMargin);
        hero->set_margin_end(kSceneMargin);
        hero->set_margin_top(kSceneMargin);
        return Widget{"scene", hero, [hero] { return hero->hasImages(); },
                      [hero] { return hero->ticking(); }};
      },
      seconds, xvfb, manager, iconifyMethod);
  const bool banner = benchWidget(
      [] {
        auto* hero = Gtk::make_managed<tarnivex::client::SkerrowHero>(kBannerHeight);
        return Widget{"banner", hero, [hero] { return hero->hasPicture(); },
                      [hero] { return hero->ticking(); }};
      },
      seconds, xvfb, manager, iconifyMethod);

  std::printf(
      "cpu %%: this process (getrusage), xvfb %%: the X server (/proc), both of one core; "
      "frames/s: the widget's draws; paints: the window's frame clock.\n"
      "iconified: %s; hidden: the window hidden (unmapped) by GTK.\n",
      iconifyMethod.empty() ? "not possible here" : iconifyMethod.c_str());
  XCloseDisplay(manager);
  return scene && banner ? 0 : 1;
}
