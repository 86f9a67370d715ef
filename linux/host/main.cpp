#include "my_application.h"
#include "view.h"

int main(int argc, char** argv) {
  MyApplication* application = my_application_new();
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  // The run ends normally also when the client could not be loaded; that
  // failure is the engine's to report.
  return status != 0 ? status : tarnivex::engine::ClientExitStatus();
}
