#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "my_application.h"
#include "view.h"

namespace {

// This process holds the device's private key, tunnel profiles and the
// session's tokens. Before any of them is read: no core file may carry them
// to disk (the hard limit too, so nothing in the process raises it again,
// and the key tool's children inherit it), and no other process of the
// user may read this one's memory or trace it; only one with CAP_SYS_PTRACE,
// such as root's, can. A debugger that starts the program keeps tracing it,
// and the accessibility bridge does not read memory, so neither is
// affected.
bool KeepSecretsInMemory() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    g_printerr("tarnivex-desktop: cannot make the process non-dumpable: %s\n", strerror(errno));
    return false;
  }
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
    g_printerr("tarnivex-desktop: cannot turn off core files: %s\n", strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KeepSecretsInMemory()) {
    return 1;
  }
  MyApplication* application = my_application_new();
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  // The run ends normally also when the client could not be loaded; that
  // failure is the engine's to report.
  return status != 0 ? status : tarnivex::engine::ClientExitStatus();
}
