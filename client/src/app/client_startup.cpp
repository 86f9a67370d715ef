#define G_LOG_DOMAIN "tarnivex-client"

#include "app/client_startup.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/api_client.h"
#include "client_resources.h"
#include "security/session_store.h"
#include "ui/fonts.h"

namespace tarnivex::client {

BaseUri PlaceholderApiBaseUri() {
  return BaseUri{"https", "tarnivex.invalid", std::nullopt, ""};
}

std::optional<engine::WindowSize> ClampedWindowSize(engine::WindowSize current) {
  const engine::WindowSize clamped{
      std::clamp(current.width, kMinimumWindowSize.width, kMaximumWindowSize.width),
      std::clamp(current.height, kMinimumWindowSize.height, kMaximumWindowSize.height)};
  if (clamped == current)
    return std::nullopt;
  return clamped;
}

ClientStartup::ClientStartup(engine::Engine& engine) : engine_(engine) {}

ClientStartup::~ClientStartup() = default;

void ClientStartup::Start() {
  scope_.Spawn(Run(), "The client's startup");
}

Task<void> ClientStartup::Run() {
  std::string failure;
  try {
    co_await Steps();
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an unknown failure";
  }
  // No page is shown yet, so nothing would ever show the window: the
  // program ends instead.
  engine_.FailStartup("The client could not start while " + doing_ + ": " + failure);
}

Task<void> ClientStartup::Steps() {
  // 1. The engine's binding: every channel and plug-in goes through its
  // messenger.
  doing_ = "connecting to the engine";
  engine::Messenger& messenger = engine_.messenger();
  if (!messenger.link().alive())
    throw std::runtime_error("the engine's messenger is gone");

  // 2. The preferences, loaded completely now so the shell reads them at
  // once. Their file is the environment's, so the name is taken a step
  // early; building the record has no effects.
  doing_ = "opening the preferences";
  preferences_ = PreferencesStore::Open(AppEnvironment::fromCompileTime().name());

  // 3. An invalid environment does not stop anything: it is carried in the
  // record, and every later step uses its lower-cased name.
  doing_ = "building the environment";
  AppEnvironment environment = AppEnvironment::fromCompileTime();

  // 4.
  doing_ = "creating the host bridge";
  auto platform = std::make_shared<LinuxVpnPlatform>(messenger, environment.name());

  // 5. The host answers with success for any title; whatever else comes
  // back ends the startup.
  doing_ = "setting the window title";
  co_await LinuxVpnPlatform::configureWindow(messenger, WindowTitleFor(environment.name()));

  // 6. The client draws its own frame in a window kept within bounds.
  doing_ = "setting the window's bounds";
  engine::WindowControls& window = engine_.window();
  if (window.CurrentWindow()) {
    window.SetTitleBarHidden(true);
    window.SetMinimumSize(kMinimumWindowSize);
    window.SetMaximumSize(kMaximumWindowSize);
    if (const std::optional<engine::WindowSize> size = ClampedWindowSize(window.Size()))
      window.Resize(*size);
  }

  // 7.
  doing_ = "creating the API client";
  // The default HTTP client: no extra trusted certificate.
  auto api = std::make_shared<ApiClient>(environment.apiBaseUri().value_or(PlaceholderApiBaseUri()),
                                         kClientHeaderValue);

  // 8. The client's one secure store, in its default settings.
  doing_ = "creating the session store";
  auto sessionStore = std::make_shared<SessionStore>(
      std::make_shared<ChannelSecureStorage>(messenger), SessionKeyPrefixFor(environment.name()));

  // 9. Starts nothing: the first page asks for the initialisation.
  doing_ = "creating the controller";
  api_ = api;
  sessionStore_ = sessionStore;
  platform_ = platform;
  controller_ =
      std::make_unique<AppController>(std::move(environment), std::move(api),
                                      std::move(sessionStore), std::move(platform), scheduler_);

  // 10. The shell, whose root page starts the controller; the host shows
  // the window once it is laid out. The artwork and the fonts are in place
  // before the first layout.
  doing_ = "showing the first page";
  EnsureClientResources();
  const std::string fonts = ClientFontsFolder();
  if (!LoadClientFonts(fonts))
    g_warning("The client's fonts could not be loaded from %s; the desktop's fonts stand in",
              fonts.c_str());
  screens_ = std::make_unique<AppControllerScreens>(*controller_);
  urlOpener_ = std::make_unique<ChannelUrlOpener>(messenger);
  app_ = std::make_unique<TarnivexClientApp>(*screens_, *preferences_, window, *urlOpener_);
  engine_.SetRootWidget(GTK_WIDGET(app_->gobj()));
  doing_.clear();
  finished_ = true;
}

}  // namespace tarnivex::client
