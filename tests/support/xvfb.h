// A private X server (Xvfb) for one test: it picks a free display number
// itself, listens on no TCP port and is killed with its process group when
// the object goes away. There is no window manager, so windows are mapped
// and sized exactly as the programs ask.
//
// Given an X authority file (see x_authority.h), the server admits only
// clients that present its cookie; without one, every local user's.
#pragma once

#include <memory>
#include <string>

#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {

class Xvfb {
 public:
  // Waits (bounded) until the server reports its display. Throws when it
  // does not start. `authorityFile`: the server's -auth file, read once as
  // it starts; empty for none.
  explicit Xvfb(const std::string& authorityFile = "");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // For DISPLAY, e.g. ":3".
  const std::string& display() const { return display_; }
  pid_t pid() const { return server_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<SpawnedProcess> server_;
  std::string display_;
};

}  // namespace tarnivex::testing
