// tarnivex-gui-probe: looks at the widgets of the programs on the session's
// accessibility bus, once per run, for the GUI driver (gui_driver.h). It
// runs as the desktop's user, whom alone that bus admits, and answers on
// standard output:
//
//   tarnivex-gui-probe find ROLE NAME   one line "x y width height showing"
//                                       per widget with that role and that
//                                       name ("*": any role, any name)
//   tarnivex-gui-probe tree             every widget, indented
//   tarnivex-gui-probe pixels [X Y WIDTH HEIGHT]
//                                       the screen of $DISPLAY, or that area
//                                       of it, as a binary PPM (black where
//                                       the area leaves the screen)
//
// Screen coordinates. What is showing is looked at, and inside a scrolled
// viewport also what is visible but scrolled out of sight (showing 0), which
// a person would scroll to; a hidden page's widgets are no match, and walking
// them would only cost time. Exit status 0 when the bus answered, 3 when no
// program is on it yet, 1 otherwise.
//
// `pixels` is for a driver that cannot open the display itself, e.g. one
// outside the container the display is in; it needs no bus.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A window of a few hundred widgets; these bound a tree gone wrong.
constexpr int kMaxDepth = 64;
constexpr int kMaxNodes = 20000;

struct Walk {
  std::string_view role;  // empty: the tree is printed
  std::string_view name;
  int nodes = 0;
  int matches = 0;
};

std::string owned(gchar* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

bool hasState(AtspiStateSet* states, AtspiStateType state) {
  return states && atspi_state_set_contains(states, state);
}

void visit(AtspiAccessible* node, int depth, bool inViewport, Walk& walk) {
  if (depth > kMaxDepth || ++walk.nodes > kMaxNodes) {
    return;
  }
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  // An application is no widget and has no state of its own worth asking.
  const bool application = role == ATSPI_ROLE_APPLICATION;
  const bool showing = application || hasState(states, ATSPI_STATE_SHOWING);
  const bool looked = showing || (inViewport && hasState(states, ATSPI_STATE_VISIBLE));
  if (looked && !application) {
    const std::string roleName = owned(atspi_role_get_name(role));
    const std::string name = owned(atspi_accessible_get_name(node, nullptr));
    int x = 0, y = 0, width = 0, height = 0;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
      if (AtspiRect* rect =
              atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        x = rect->x;
        y = rect->y;
        width = rect->width;
        height = rect->height;
        g_free(rect);
      }
      g_object_unref(component);
    }
    if (walk.role.empty()) {
      std::printf("%*s%s \"%s\" %d,%d %dx%d%s%s%s%s\n", depth * 2, "", roleName.c_str(),
                  name.c_str(), x, y, width, height, showing ? "" : " out-of-sight",
                  hasState(states, ATSPI_STATE_SENSITIVE) ? "" : " insensitive",
                  hasState(states, ATSPI_STATE_FOCUSED) ? " focused" : "",
                  hasState(states, ATSPI_STATE_CHECKED) ? " checked" : "");
    } else if ((walk.role == "*" || walk.role == roleName) &&
               (walk.name == "*" || walk.name == name)) {
      std::printf("%d %d %d %d %d\n", x, y, width, height, showing ? 1 : 0);
      ++walk.matches;
    }
  }
  if (states) {
    g_object_unref(states);
  }
  if (!looked) {
    return;
  }
  const bool childInViewport = inViewport || (showing && role == ATSPI_ROLE_VIEWPORT);
  const int children = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < children && walk.nodes <= kMaxNodes; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      visit(child, depth + 1, childInViewport, walk);
      g_object_unref(child);
    }
  }
}

int usage() {
  std::fputs("usage: tarnivex-gui-probe find ROLE NAME | tree | pixels [X Y WIDTH HEIGHT]\n",
             stderr);
  return 1;
}

// A screen far larger than any display; bounds what one area may ask for.
constexpr long kMaxSide = 1 << 15;

bool number(const char* text, long low, long high, int& value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

// One channel of a pixel as 8 bits, by the visual's mask for it.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) {
    return 0;
  }
  const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
  const int bits = std::popcount(mask);
  return static_cast<unsigned char>(bits >= 8 ? value >> (bits - 8)
                                              : value * 255 / ((1UL << bits) - 1));
}

int printPixels(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tarnivex-gui-probe: cannot open display %s\n", XDisplayName(nullptr));
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int screenWidth = DisplayWidth(display, screen);
  const int screenHeight = DisplayHeight(display, screen);
  int x = 0, y = 0, width = screenWidth, height = screenHeight;
  if (argc == 6 &&
      !(number(argv[2], -kMaxSide, kMaxSide, x) && number(argv[3], -kMaxSide, kMaxSide, y) &&
        number(argv[4], 0, kMaxSide, width) && number(argv[5], 0, kMaxSide, height))) {
    XCloseDisplay(display);
    return usage();
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3, 0);
  // Only what lies on the screen is read: the server refuses an area that
  // leaves its window.
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + width, screenWidth), bottom = std::min(y + height, screenHeight);
  if (left < right && top < bottom) {
    XImage* image = XGetImage(display, RootWindow(display, screen), left, top,
                              static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr) {
      std::fputs("tarnivex-gui-probe: the display gave no image\n", stderr);
      XCloseDisplay(display);
      return 1;
    }
    const Visual* visual = DefaultVisual(display, screen);
    for (int row = top; row < bottom; ++row) {
      unsigned char* out = rgb.data() + (static_cast<size_t>(row - y) * width + (left - x)) * 3;
      for (int column = left; column < right; ++column) {
        const unsigned long pixel = XGetPixel(image, column - left, row - top);
        *out++ = channel(pixel, visual->red_mask);
        *out++ = channel(pixel, visual->green_mask);
        *out++ = channel(pixel, visual->blue_mask);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  std::printf("P6\n%d %d\n255\n", width, height);
  if (std::fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pixels") == 0) {
    return argc == 2 || argc == 6 ? printPixels(argc, argv) : usage();
  }
  Walk walk;
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) {
    walk.role = argv[2];
    walk.name = argv[3];
    if (walk.role.empty()) {
      return usage();
    }
  } else if (!(argc == 2 && std::strcmp(argv[1], "tree") == 0)) {
    return usage();
  }
  if (atspi_init() > 1) {
    std::fputs("tarnivex-gui-probe: no accessibility bus\n", stderr);
    return 1;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const int applications = desktop ? atspi_accessible_get_child_count(desktop, &error) : -1;
  if (applications < 0) {
    std::fprintf(stderr, "tarnivex-gui-probe: the registry did not answer: %s\n",
                 error ? error->message : "no desktop");
    g_clear_error(&error);
    return 1;
  }
  for (int i = 0; i < applications; ++i) {
    if (AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr)) {
      if (walk.role.empty()) {
        std::printf("application \"%s\"\n",
                    owned(atspi_accessible_get_name(application, nullptr)).c_str());
      }
      visit(application, 0, false, walk);
      g_object_unref(application);
    }
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  return applications == 0 ? 3 : 0;
}
