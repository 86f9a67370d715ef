// The client's startup, run from the entry point: ten steps, each awaited
// before the next, that title and bound the window and wire the API client,
// the session store and the host bridge before the first page is shown. A
// failure before the page is shown ends the program through the engine, so
// a window that would never be shown is not left behind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "app/app_controller_screens.h"
#include "app/client_app.h"
#include "app_controller.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "client_entry.h"
#include "config/app_environment.h"
#include "config/preferences_store.h"
#include "security/secure_storage.h"
#include "security/session_store.h"
#include "ui/url_opener.h"
#include "vpn/vpn_platform.h"
#include "window_controls.h"

namespace tarnivex::client {

// The client draws its own frame for a window within these bounds.
inline constexpr engine::WindowSize kMinimumWindowSize{360, 690};
inline constexpr engine::WindowSize kMaximumWindowSize{600, 850};

// The API origin used when the environment has none, https://tarnivex.invalid:
// under the reserved top-level domain "invalid", so it can never be
// contacted (with an invalid environment the controller makes no request
// at all).
BaseUri PlaceholderApiBaseUri();
// What the API client sends as X-Tarnivex-Client.
inline constexpr char kClientHeaderValue[] = "linux";

// `current` clamped to the bounds, or nothing when it is within them.
std::optional<engine::WindowSize> ClampedWindowSize(engine::WindowSize current);

class ClientStartup {
 public:
  // `engine` must outlive this object.
  explicit ClientStartup(engine::Engine& engine);
  ~ClientStartup();
  ClientStartup(const ClientStartup&) = delete;
  ClientStartup& operator=(const ClientStartup&) = delete;

  // Runs the steps up to the first that waits (the window title) and the
  // rest as the answers come. Once.
  void Start();

  bool finished() const { return finished_; }
  // What the startup made; null until the steps that make them have run.
  PreferencesStore* preferences() const { return preferences_.get(); }
  AppController* controller() const { return controller_.get(); }
  // The controller's collaborators, as they were handed to it.
  const std::shared_ptr<ApiClient>& api() const { return api_; }
  const std::shared_ptr<SessionStore>& sessionStore() const { return sessionStore_; }
  const std::shared_ptr<VpnPlatform>& platform() const { return platform_; }

 private:
  Task<void> Run();
  Task<void> Steps();

  engine::Engine& engine_;
  // What the step in progress does, for the failure message.
  std::string doing_;
  bool finished_ = false;
  std::unique_ptr<PreferencesStore> preferences_;
  // The controller's timers run on the main loop; declared before it, so it
  // outlives the controller.
  GLibScheduler scheduler_;
  std::shared_ptr<ApiClient> api_;
  std::shared_ptr<SessionStore> sessionStore_;
  std::shared_ptr<VpnPlatform> platform_;
  std::unique_ptr<AppController> controller_;
  std::unique_ptr<AppControllerScreens> screens_;
  std::unique_ptr<ChannelUrlOpener> urlOpener_;
  // After the controller and its adapter: the shell's root page disposes
  // of the controller when it goes.
  std::unique_ptr<TarnivexClientApp> app_;
  // Last, so its task goes before what the task uses.
  TaskScope scope_;
};

}  // namespace tarnivex::client
