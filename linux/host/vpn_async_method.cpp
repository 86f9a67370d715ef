// Runs one blocking channel call as a GTask and turns its outcome into a single reply. Dispatch
// accepts a listed name and packs the call into a context owned by the task. A worker thread runs
// the steps and fills a result, which the task then hands to the completion callback, where the
// reply is sent. Failures reach that result either through a step's returned failure or through an
// exception. The log domain must be defined before GLib's headers, which otherwise supply a
// default.
#define G_LOG_DOMAIN "tarnivex-host"

#include "vpn_async_method.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

#include "secret_memory.h"
#include "service_result.h"
#include "vpn_secret_store.h"
#include "vpn_service_client.h"

namespace tarnivex {

namespace {

constexpr char kOperationFailed[] = "VPN_OPERATION_FAILED";
constexpr char kSecureStorageFailed[] = "VPN_SECURE_STORAGE_FAILED";
constexpr char kGenericFailure[] = "No se pudo completar la operación segura de VPN.";
// Matched against exception text, so the reply code depends on the secret store's wording:
// rewording its keyring messages without this phrase would change the code the client gets.
constexpr std::string_view kSecureStorageMarker = "almacén seguro";

// Keep in step with the branches in RunSteps: a name listed here without a branch would be
// answered as a success with no value.
constexpr std::array<std::string_view, 7> kWorkerMethods = {
    "connect",     "getState",      "publicKey",        "disconnect",
    "saveProfile", "clearIdentity", "requestPermission"};

// The task data of one call; the call stays referenced until the task goes
// away, after it has been answered.
struct AsyncMethodContext {
  std::shared_ptr<engine::MethodCall> call;
  std::string method;
  std::string environment;
};

struct AsyncMethodResult {
  enum Kind : std::int32_t { kNone = 0, kBoolean = 1, kText = 2 };

  // The defaults describe a success without a value, so saveProfile, connect, disconnect and
  // clearIdentity set nothing when they succeed.
  bool succeeded = true;
  Kind kind = kNone;
  bool boolean_value = false;
  std::string text_value;
  ServiceFailure failure;
};

void DestroyContext(gpointer data) {
  delete static_cast<AsyncMethodContext*>(data);
}
void DestroyResult(gpointer data) {
  delete static_cast<AsyncMethodResult*>(data);
}

// Takes a failed step's failure over; true when the step succeeded.
template <typename T>
bool Check(const ServiceResult<T>& step, AsyncMethodResult& result) {
  if (step.ok)
    return true;
  result.succeeded = false;
  result.failure = step.failure;
  return false;
}

void RunSteps(const AsyncMethodContext& context, AsyncMethodResult& result) {
  const std::string& method = context.method;
  const std::string& environment = context.environment;
  if (method == "getState") {
    auto state = GetVpnServiceState(environment);
    if (!Check(state, result))
      return;
    // The keyring is asked only when the service reports DISCONNECTED; a lookup that throws here
    // fails the whole getState call.
    if (state.value == "DISCONNECTED" && !HasTunnelProfile(environment)) {
      state.value = "NO_PROFILE";
    }
    result.kind = AsyncMethodResult::kText;
    result.text_value = state.value;
  } else if (method == "requestPermission") {
    auto authorized = AuthorizeVpnStart(environment);
    if (!Check(authorized, result))
      return;
    result.kind = AsyncMethodResult::kBoolean;
    // A false value is still a success reply; only a failed step becomes an error.
    result.boolean_value = authorized.value;
  } else if (method == "publicKey") {
    result.kind = AsyncMethodResult::kText;
    result.text_value = GetOrCreatePublicKey(environment);
  } else if (method == "saveProfile") {
    SaveTunnelProfile(environment, context.call->arguments());
  } else if (method == "connect") {
    // Throws when no valid profile is stored, so the service is not asked to start anything.
    TunnelProfile profile = ReadTunnelProfile(environment);
    // The configuration holds the private key: wiped whatever the start's
    // outcome, also when it throws.
    const WipeOnExit wipe_configuration(profile.configuration);
    auto started = StartVpnTunnel(environment, profile.configuration, profile.dns_servers);
    Check(started, result);
  } else if (method == "disconnect") {
    Check(StopVpnTunnel(environment), result);
  } else if (method == "clearIdentity") {
    // A failed stop keeps the identity, so the tunnel can still be stopped.
    if (!Check(StopVpnTunnel(environment), result))
      return;
    ClearIdentity(environment);
  }
}

void RunVpnMethod(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  const auto& context = *static_cast<AsyncMethodContext*>(task_data);
  // Owned by this function until it is handed to the task below, so no exception may escape in
  // between.
  auto* result = new AsyncMethodResult();
  try {
    RunSteps(context, *result);
  } catch (const ServiceFailure& failure) {
    // Already has its own code and message, so both pass through unchanged.
    result->succeeded = false;
    result->failure = failure;
  } catch (const std::exception& error) {
    // The client shows the Spanish text and logs its code; why it came to
    // that is known only here.
    if (const auto* store_error = dynamic_cast<const SecretStoreError*>(&error)) {
      g_message("The VPN method %s failed: %s", context.method.c_str(),
                store_error->cause().c_str());
    }
    const std::string text = error.what();
    result->succeeded = false;
    // For example, "No se pudo guardar el perfil en el almacén seguro de Linux." gives
    // kSecureStorageFailed, while "El dispositivo todavía no tiene un perfil VPN." gives
    // kOperationFailed.
    result->failure = {text.find(kSecureStorageMarker) != std::string::npos ? kSecureStorageFailed
                                                                            : kOperationFailed,
                       text};
  } catch (...) {
    result->succeeded = false;
    result->failure = {kOperationFailed, kGenericFailure};
  }
  // Passes ownership to the task and schedules CompleteVpnMethod in the main context where the
  // task was created; DestroyResult runs only if nobody collects the result.
  g_task_return_pointer(task, result, DestroyResult);
}

void CompleteVpnMethod(GObject*, GAsyncResult* async_result, gpointer) {
  GTask* task = G_TASK(async_result);
  auto* context = static_cast<AsyncMethodContext*>(g_task_get_task_data(task));
  GError* error = nullptr;
  // Propagating moves ownership out of the task, so the result is freed here, while the context
  // stays the task's.
  std::unique_ptr<AsyncMethodResult> result(
      static_cast<AsyncMethodResult*>(g_task_propagate_pointer(task, &error)));
  engine::MethodCall& call = *context->call;
  if (!result) {
    call.RespondError(kOperationFailed, kGenericFailure);
  } else if (result->succeeded) {
    switch (result->kind) {
      case AsyncMethodResult::kBoolean:
        call.RespondSuccess(result->boolean_value);
        break;
      case AsyncMethodResult::kText:
        call.RespondSuccess(result->text_value);
        break;
      case AsyncMethodResult::kNone:
        call.RespondSuccess();
        break;
    }
  } else {
    call.RespondError(result->failure.code, result->failure.message);
  }
  g_clear_error(&error);
}

}  // namespace

bool DispatchVpnMethodAsync(std::shared_ptr<engine::MethodCall> call, const std::string& method,
                            const std::string& environment) {
  if (std::find(kWorkerMethods.begin(), kWorkerMethods.end(), method) == kWorkerMethods.end()) {
    return false;
  }
  // The strings are copied because the caller's references may be gone before the worker reads
  // them.
  auto* context = new AsyncMethodContext{std::move(call), method, environment};
  GTask* task = g_task_new(nullptr, nullptr, CompleteVpnMethod, nullptr);
  g_task_set_task_data(task, context, DestroyContext);
  g_task_run_in_thread(task, RunVpnMethod);
  // Drops only this function's reference: GLib holds its own until the callback has run, which
  // keeps the context alive for both threads.
  g_object_unref(task);
  return true;
}

}  // namespace tarnivex
