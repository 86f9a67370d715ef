// The bridge between the client's code in the window and the host's VPN
// functions: the method channel for requests and the event channel that
// carries the tunnel's state for one environment. Every handler runs on the
// main thread; blocking requests go to the worker (vpn_async_method).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "event_channel.h"
#include "method_channel.h"
#include "service_result.h"
#include "view.h"

namespace tarnivex {

inline constexpr char kVpnMethodChannel[] = "com.tarnivex.client/vpn";
inline constexpr char kVpnStateChannel[] = "com.tarnivex.client/vpn/state";

class LinuxVpnChannel {
 public:
  LinuxVpnChannel(engine::View* view, GtkWindow* window);
  // The channels on `messenger` directly; the view's constructor comes here.
  LinuxVpnChannel(engine::Messenger& messenger, GtkWindow* window);
  ~LinuxVpnChannel();
  LinuxVpnChannel(const LinuxVpnChannel&) = delete;
  LinuxVpnChannel& operator=(const LinuxVpnChannel&) = delete;

 private:
  static void HandleMethod(engine::MethodChannel* channel, std::shared_ptr<engine::MethodCall> call,
                           void* user_data);
  static std::optional<engine::MethodError> HandleListen(engine::EventChannel* channel,
                                                         const engine::Value& arguments,
                                                         void* user_data);
  static std::optional<engine::MethodError> HandleCancel(engine::EventChannel* channel,
                                                         const engine::Value& arguments,
                                                         void* user_data);
  static void HandleVpnState(GDBusConnection* connection, const gchar* sender,
                             const gchar* object_path, const gchar* interface_name,
                             const gchar* signal_name, GVariant* parameters, gpointer user_data);

  ServiceResult<std::string> StateForEnvironment(const std::string& environment);
  void SendState(const std::string& state);

  GtkWindow* window_;
  std::shared_ptr<engine::MethodChannel> method_channel_;
  std::shared_ptr<engine::EventChannel> event_channel_;
  std::uint32_t state_subscription_ = 0;
  std::string listening_environment_;
};

// The device's display name for `environment`: brand, " · ", host name, cut
// to at most 80 bytes at a character boundary.
std::string DeviceNameFor(const std::string& environment, const std::string& host_name);

}  // namespace tarnivex
