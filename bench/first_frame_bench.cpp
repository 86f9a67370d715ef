// How soon the desktop program (the `local` build, which starts on the
// sign-in page when no session is stored) has its window viewable and shows
// its first frame, and how much memory it then holds, against the least a
// GTK 3 program needs for an empty window of 380 x 730, the program's own
// size (empty_gtk_window). Both run in turn on one private X server with a
// session bus holding gnome-keyring, a system bus with no service on it and
// a temporary HOME (desktop_bench_sandbox.h). Then the program's CPU use
// while it sits on the sign-in page, against a goal of 5 % of one core.
//
// Both are watched the same way, from the X server, so neither needs a
// hook: their top-level window is the first one mapped with their pid in
// _NET_WM_PID, and its first frame is the first damage to the screen inside
// that window after it was mapped (GTK draws nothing into a window before
// it is mapped, and nothing else draws on this screen). With no window
// manager a mapped top-level is viewable at once. Times run from just
// before the spawn; memory is read 1 s after the first frame.
// An unmeasured run of the baseline comes first (see main).
//
//   first_frame_bench [--runs N] [--idle-seconds S] [--screenshot PNG]
//
// (default 5 runs and 30 s; the screenshot shows the page the CPU use was
// measured on, taken at the end of that span)
//
// Prints a table; exits non-zero only when it could not measure.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_bench_sandbox.h"
#include "proc_stats.h"
#include "support/temp_dir.h"

#ifndef TARNIVEX_BENCH_DESKTOP_PROGRAM
#error "TARNIVEX_BENCH_DESKTOP_PROGRAM must name the built tarnivex-desktop"
#endif
#ifndef TARNIVEX_BENCH_EMPTY_WINDOW
#error "TARNIVEX_BENCH_EMPTY_WINDOW must name the built empty_gtk_window"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tarnivex::bench::DesktopBenchSandbox;
using tarnivex::testing::SpawnedProcess;

constexpr auto kFrameDeadline = std::chrono::seconds(30);
constexpr auto kSettleTime = std::chrono::seconds(1);
// Before the CPU is counted: the page's fonts, artwork and first
// animation frames are start-up, not idling.
constexpr auto kIdleSettleTime = std::chrono::seconds(3);
constexpr double kGoalRatio = 1.5;
constexpr double kGoalIdleCpuPercent = 5.0;
// The desktop program's window; the baseline opens at this size.
constexpr int kWidth = 380;
constexpr int kHeight = 730;

// The bench's own connection to the private server: every top-level
// window's map and destruction, and every change to the screen's pixels.
class ScreenWatch {
 public:
  explicit ScreenWatch(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    int damageError = 0;
    if (!x_ || !XDamageQueryExtension(x_, &damageEvent_, &damageError)) {
      throw std::runtime_error("no X server with the DAMAGE extension at " + display);
    }
    root_ = DefaultRootWindow(x_);
    wmPid_ = XInternAtom(x_, "_NET_WM_PID", False);
    XSelectInput(x_, root_, SubstructureNotifyMask);
    // The root's damage takes in drawing to every window on it.
    damage_ = XDamageCreate(x_, root_, XDamageReportRawRectangles);
    XSync(x_, False);
  }
  ~ScreenWatch() {
    if (x_) {
      XDamageDestroy(x_, damage_);
      XCloseDisplay(x_);
    }
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  struct FirstFrame {
    Window window = 0;
    XRectangle area{};
    Clock::time_point mapped;
    Clock::time_point painted;
  };

  // Reads the server's events until a window of `program` has been mapped
  // and then drawn into, or the deadline passes or the program ends.
  std::optional<FirstFrame> waitForFirstFrame(SpawnedProcess& program) {
    FirstFrame frame;
    std::optional<FirstFrame> done;
    const auto deadline = Clock::now() + kFrameDeadline;
    pump(deadline, [&](const XEvent& event, Clock::time_point at) {
      if (event.type == MapNotify && frame.window == 0 && !event.xmap.override_redirect &&
          ownerOf(event.xmap.window) == program.pid()) {
        frame.window = event.xmap.window;
        frame.mapped = at;
        frame.area = geometryOf(frame.window);
      } else if (event.type == damageEvent_ + XDamageNotify && frame.window != 0) {
        const XRectangle& damaged = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
        if (overlap(damaged, frame.area)) {
          frame.painted = at;
          done = frame;
        }
      }
      return done.has_value() || !program.running();
    });
    return done;
  }

  // The whole screen as a PNG file, to show what a run looked at.
  bool screenshot(const std::string& pngPath) {
    XWindowAttributes root{};
    XGetWindowAttributes(x_, root_, &root);
    cairo_surface_t* screen =
        cairo_xlib_surface_create(x_, root_, root.visual, root.width, root.height);
    cairo_surface_t* image =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, root.width, root.height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, screen, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const bool written = cairo_surface_write_to_png(image, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(image);
    cairo_surface_destroy(screen);
    return written;
  }

  // Reads (and drops) events until `until`.
  void idle(Clock::time_point until) {
    pump(until, [](const XEvent&, Clock::time_point) { return false; });
  }

  // Waits (bounded) until `window` is destroyed.
  void waitForDestruction(Window window) {
    bool gone = false;
    pump(Clock::now() + std::chrono::seconds(5), [&](const XEvent& event, Clock::time_point) {
      gone = gone || (event.type == DestroyNotify && event.xdestroywindow.window == window);
      return gone;
    });
  }

 private:
  // Hands each event, with the time it was read, to `handle` until it
  // returns true or `until` passes.
  void pump(Clock::time_point until,
            const std::function<bool(const XEvent&, Clock::time_point)>& handle) {
    pollfd fd{ConnectionNumber(x_), POLLIN, 0};
    while (true) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (handle(event, Clock::now())) {
          return;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return;
      }
      // Short, so a program that ends is noticed too.
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }

  pid_t ownerOf(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(x_, window, wmPid_, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) {
      XFree(data);
    }
    return pid;
  }

  XRectangle geometryOf(Window window) {
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(x_, window, &root, &x, &y, &width, &height, &border, &depth);
    return {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
            static_cast<unsigned short>(height)};
  }

  static bool overlap(const XRectangle& a, const XRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
  }

  Display* x_;
  Window root_ = 0;
  Atom wmPid_ = None;
  Damage damage_ = 0;
  int damageEvent_ = 0;
};

struct Measurement {
  double mappedMs = 0;
  double paintedMs = 0;
  double cpuMs = 0;  // the program's CPU time up to its first frame
  double rssMiB = 0;
  double pssMiB = 0;
  int width = 0;
  int height = 0;
};

std::optional<Measurement> measureOnce(const DesktopBenchSandbox& sandbox, ScreenWatch& screen,
                                       const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& errors) {
  screen.idle(Clock::now());  // whatever an earlier run left in the queue
  tarnivex::testing::writeTextFile(errors, "");
  const auto start = Clock::now();
  auto child = sandbox.startProgram(program, args, errors);
  const auto frame = screen.waitForFirstFrame(*child);
  if (!frame) {
    return std::nullopt;
  }
  const auto ms = [start](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - start).count();
  };
  Measurement m;
  m.mappedMs = ms(frame->mapped);
  m.paintedMs = ms(frame->painted);
  m.cpuMs = 1000 * tarnivex::bench::cpuSecondsOf(child->pid()).value_or(0);
  m.width = frame->area.width;
  m.height = frame->area.height;
  screen.idle(frame->painted + kSettleTime);
  m.rssMiB = tarnivex::bench::residentKilobytesOf(child->pid()).value_or(0) / 1024.0;
  m.pssMiB = tarnivex::bench::proportionalKilobytesOf(child->pid()).value_or(0) / 1024.0;
  child.reset();  // killed with its process group
  screen.waitForDestruction(frame->window);
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double worst(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

void printRow(const char* what, const std::vector<Measurement>& product,
              const std::vector<Measurement>& baseline, double Measurement::*field, bool hasGoal) {
  std::vector<double> p;
  std::vector<double> b;
  for (const Measurement& m : product) {
    p.push_back(m.*field);
  }
  for (const Measurement& m : baseline) {
    b.push_back(m.*field);
  }
  const double ratio = median(p) / median(b);
  std::printf("%-26s %9.1f %9.1f %11.1f %9.1f %8.2fx  %s\n", what, median(p), worst(p), median(b),
              worst(b), ratio,
              hasGoal ? (ratio <= kGoalRatio ? "goal <=1.5x: met" : "goal <=1.5x: MISSED") : "");
}

// The program's CPU time over `seconds` once it has settled after its first
// frame, and the X server's over the same span (the drawing it asks for is
// done there), each in percent of one core.
struct IdleCpu {
  double programPercent = 0;
  double serverPercent = 0;
  double seconds = 0;
};

std::optional<IdleCpu> measureIdleCpu(const DesktopBenchSandbox& sandbox, ScreenWatch& screen,
                                      const std::string& program, const std::string& errors,
                                      int seconds, const std::string& screenshot) {
  screen.idle(Clock::now());
  tarnivex::testing::writeTextFile(errors, "");
  auto child = sandbox.startProgram(program, {}, errors);
  const auto frame = screen.waitForFirstFrame(*child);
  if (!frame) {
    return std::nullopt;
  }
  screen.idle(frame->painted + kIdleSettleTime);
  const auto programBefore = tarnivex::bench::cpuSecondsOf(child->pid());
  const auto serverBefore = tarnivex::bench::cpuSecondsOf(sandbox.serverPid());
  const auto start = Clock::now();
  // The bench reads (and drops) the server's events meanwhile, so that the
  // damage the page causes does not pile up in its queue.
  screen.idle(start + std::chrono::seconds(seconds));
  const auto programAfter = tarnivex::bench::cpuSecondsOf(child->pid());
  const auto serverAfter = tarnivex::bench::cpuSecondsOf(sandbox.serverPid());
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  if (!screenshot.empty() && !screen.screenshot(screenshot)) {
    std::fprintf(stderr, "could not write %s\n", screenshot.c_str());
  }
  if (!programBefore || !programAfter || !serverBefore || !serverAfter || !child->running()) {
    return std::nullopt;
  }
  child.reset();
  screen.waitForDestruction(frame->window);
  return IdleCpu{100 * (*programAfter - *programBefore) / span,
                 100 * (*serverAfter - *serverBefore) / span, span};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idleSeconds = 30;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) {
      idleSeconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--idle-seconds S] [--screenshot PNG]\n", argv[0]);
      return 2;
    }
  }
  if (runs <= 0 || idleSeconds <= 0) {
    std::fprintf(stderr, "--runs and --idle-seconds want positive numbers\n");
    return 2;
  }

  const DesktopBenchSandbox sandbox;
  ScreenWatch screen(sandbox.display());
  const std::string errors = sandbox.dir() / "program.err";
  const std::vector<std::string> baselineSize = {std::to_string(kWidth), std::to_string(kHeight)};
  std::vector<Measurement> product;
  std::vector<Measurement> baseline;
  // Says why when a program shows no frame: it ended (its errors tell
  // why) or the deadline passed.
  const auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    auto m = measureOnce(sandbox, screen, program, args, errors);
    if (!m) {
      std::fprintf(stderr, "%s showed no frame (it ended, or %lld s passed); its errors:\n%s\n",
                   program.c_str(), static_cast<long long>(kFrameDeadline.count()),
                   tarnivex::testing::readTextFile(errors).c_str());
    }
    return m;
  };
  // Unmeasured: the first GTK program on an X server probes GL to choose
  // its visuals (loading Mesa, some 100 ms and 50 MiB) and leaves the
  // answer on the root window for every later one, as on any desktop.
  if (!run(TARNIVEX_BENCH_EMPTY_WINDOW, baselineSize)) {
    return 1;
  }
  // In turn, so that a slow spell of the machine falls on both.
  for (int i = 0; i < runs; ++i) {
    const auto p = run(TARNIVEX_BENCH_DESKTOP_PROGRAM, {});
    const auto b = p ? run(TARNIVEX_BENCH_EMPTY_WINDOW, baselineSize) : std::nullopt;
    if (!p || !b) {
      return 1;
    }
    product.push_back(*p);
    baseline.push_back(*b);
  }
  const auto idle = measureIdleCpu(sandbox, screen, TARNIVEX_BENCH_DESKTOP_PROGRAM, errors,
                                   idleSeconds, screenshot);
  if (!idle) {
    std::fprintf(stderr, "the program did not stay up on its first page; its errors:\n%s\n",
                 tarnivex::testing::readTextFile(errors).c_str());
    return 1;
  }

  std::printf(
      "first_frame_bench: %d runs of each, in turn, on Xvfb without a window manager, %ld cores\n",
      runs, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-26s %19s %21s %9s\n", "", "tarnivex-desktop", "empty GTK window", "ratio");
  std::printf("%-26s %9s %9s %11s %9s %9s\n", "", "median", "worst", "median", "worst", "(median)");
  printRow("window viewable (ms)", product, baseline, &Measurement::mappedMs, true);
  printRow("first frame (ms)", product, baseline, &Measurement::paintedMs, false);
  printRow("cpu to first frame (ms)", product, baseline, &Measurement::cpuMs, false);
  // The memory goal is for the home page (connect_bench); the sign-in page
  // is here for comparison.
  printRow("VmRSS 1 s later (MiB)", product, baseline, &Measurement::rssMiB, false);
  printRow("Pss 1 s later (MiB)", product, baseline, &Measurement::pssMiB, false);
  std::printf("windows: %dx%d and %dx%d; times from just before the spawn.\n", product[0].width,
              product[0].height, baseline[0].width, baseline[0].height);
  std::printf(
      "sign-in page, %.1f s from %lld s after the first frame: tarnivex-desktop %.2f %% of "
      "a core (goal <=%.0f %%: %s); Xvfb %.2f %%\n",
      idle->seconds, static_cast<long long>(kIdleSettleTime.count()), idle->programPercent,
      kGoalIdleCpuPercent, idle->programPercent <= kGoalIdleCpuPercent ? "met" : "MISSED",
      idle->serverPercent);
  if (product[0].width != kWidth || product[0].height != kHeight) {
    std::printf("note: the program's window is not %dx%d, the baseline's size\n", kWidth, kHeight);
  }
  return 0;
}
