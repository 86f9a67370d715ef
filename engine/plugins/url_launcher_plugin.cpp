#include "url_launcher_plugin.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "codec.h"
#include "method_channel.h"

namespace tarnivex::engine {
namespace {

constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";
constexpr char kUrlRefused[] = "URL_REFUSED";
constexpr char kLaunchFailed[] = "LAUNCH_FAILED";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The url of a "launch", or why the arguments are refused: a map holding one
// string "url" and nothing else.
std::optional<std::string> ParseUrlArgument(const Value& arguments, const std::string** url) {
  const ValueMap* map = arguments.as<ValueMap>();
  if (!map)
    return "the arguments must be a map";
  *url = nullptr;
  for (const auto& [name_value, entry] : *map) {
    const std::string* name = name_value.as<std::string>();
    if (!name)
      return "argument names must be strings";
    if (*name != "url")
      return "unexpected argument \"" + *name + "\"";
    if (*url)
      return "argument \"url\" given twice";
    *url = entry.as<std::string>();
    if (!*url)
      return "argument \"url\" must be a string";
  }
  if (!*url)
    return "missing argument \"url\"";
  return std::nullopt;
}

// Only a web page may leave the application: an absolute http or https URI
// with a host. GLib's strict parser still takes spaces and control
// characters, which no well-formed URI holds and which a handler might read
// as a second argument or a line end, so any byte outside visible ASCII is
// refused first.
std::optional<std::string> UrlProblem(const std::string& url) {
  for (const char c : url) {
    if (c < '!' || c > '~')
      return "the URL holds a character outside visible ASCII";
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri)
    return std::string("the URL is not valid: ") + error->message;
  // The parser gives the scheme in lower case.
  const std::string scheme = g_uri_get_scheme(uri);
  if (scheme != "http" && scheme != "https")
    return "only http and https URLs are opened";
  const char* host = g_uri_get_host(uri);
  if (!host || *host == '\0')
    return "the URL has no host";
  return std::nullopt;
}

struct PendingCall {
  std::shared_ptr<MethodCall> call;
};

void OnLaunched(GObject*, GAsyncResult* result, gpointer user_data) {
  const std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(user_data));
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    pending->call->RespondError(kLaunchFailed, error->message);
    return;
  }
  pending->call->RespondSuccess(Value());
}

class UrlLauncherPlugin {
 public:
  explicit UrlLauncherPlugin(Messenger& messenger)
      : channel_(MethodChannel::Create(messenger, kUrlLauncherChannel,
                                       std::make_shared<const StandardMethodCodec>())),
        cancellable_(g_cancellable_new()) {
    channel_->SetMethodCallHandler(&UrlLauncherPlugin::HandleMethodCall, this);
  }

  ~UrlLauncherPlugin() {
    channel_->SetMethodCallHandler(nullptr, nullptr);
    g_cancellable_cancel(cancellable_.get());
  }

  UrlLauncherPlugin(const UrlLauncherPlugin&) = delete;
  UrlLauncherPlugin& operator=(const UrlLauncherPlugin&) = delete;

 private:
  static void HandleMethodCall(MethodChannel*, std::shared_ptr<MethodCall> call, void* user_data) {
    static_cast<UrlLauncherPlugin*>(user_data)->Handle(std::move(call));
  }

  void Handle(std::shared_ptr<MethodCall> call) {
    if (call->name() != "launch") {
      call->RespondNotImplemented();
      return;
    }
    const std::string* url = nullptr;
    if (const auto problem = ParseUrlArgument(call->arguments(), &url)) {
      call->RespondError(kInvalidArgument, *problem);
      return;
    }
    if (const auto problem = UrlProblem(*url)) {
      call->RespondError(kUrlRefused, *problem);
      return;
    }
    // The handler gets the text the client sent, which was checked above;
    // `url` points into the call, which the callback keeps alive.
    g_app_info_launch_default_for_uri_async(url->c_str(), nullptr, cancellable_.get(), &OnLaunched,
                                            new PendingCall{call});
  }

  std::shared_ptr<MethodChannel> channel_;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
};

}  // namespace

void UrlLauncherPluginRegisterWithRegistrar(PluginRegistrar* registrar) {
  registrar->AddPlugin(std::make_shared<UrlLauncherPlugin>(registrar->messenger()));
}

}  // namespace tarnivex::engine
