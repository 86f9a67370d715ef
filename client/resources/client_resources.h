#pragma once

// The client's artwork, compiled into the library as a GResource bundle
// under "/assets/brand/<file>" and "/assets/login_animation/<file>".

#include <gio/gio.h>

#include <string>

namespace tarnivex::client {

// The bundle, registered with GLib's global resources. The generated code
// registers it when the library loads; calling this also pulls that code
// into a program linking the static core, so the startup and the tests call
// it before the first picture is read. Safe to call any number of times.
GResource* EnsureClientResources();

// For tests only: while it lives, `path` (as "/assets/brand/x.png") reads as
// missing and every other file still loads, so a test can show what a
// screen does without one picture. The bundle is rebuilt at run time from
// its own contents minus that file with glib-compile-resources; `ok()` says
// whether that worked. Not reentrant: one at a time.
class ScopedHiddenClientResource {
 public:
  explicit ScopedHiddenClientResource(const std::string& path);
  ~ScopedHiddenClientResource();
  ScopedHiddenClientResource(const ScopedHiddenClientResource&) = delete;
  ScopedHiddenClientResource& operator=(const ScopedHiddenClientResource&) = delete;

  bool ok() const { return reduced_ != nullptr; }

 private:
  GResource* reduced_ = nullptr;
};

}  // namespace tarnivex::client
