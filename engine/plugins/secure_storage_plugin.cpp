#include "secure_storage_plugin.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

#include "codec.h"
#include "method_channel.h"
#include "secret_memory.h"

namespace tarnivex::engine {
namespace {

constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";
constexpr char kStorageFailed[] = "SECURE_STORAGE_FAILED";
constexpr char kKeyAttribute[] = "key";
constexpr char kLabelPrefix[] = "Tarnivex: ";

// Filled field by field: SecretSchema's reserved members make a brace
// initializer noisy. The client's items get a schema of their own, so a
// lookup here can never reach the host's VPN items or another program's.
SecretSchema MakeSchema() {
  SecretSchema schema{};
  schema.name = kSecureStorageSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema kSchema = MakeSchema();

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using Password = std::unique_ptr<gchar, PasswordFree>;

// The arguments of one call, taken from an allow-list: a map with string
// names, each expected name at most once, nothing else.
struct Arguments {
  std::string key;
  const std::string* value = nullptr;  // "write" only; points into the call
};

// A C string cut at an embedded NUL would name (or store) something else than
// the client sent.
bool HasNul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// Fills `out`, or returns why the arguments are refused. Messages name the
// argument, never its text: the value is a secret.
std::optional<std::string> ParseArguments(const Value& arguments, bool with_value, Arguments* out) {
  const ValueMap* map = arguments.as<ValueMap>();
  if (!map)
    return "the arguments must be a map";
  const std::string* key = nullptr;
  const std::string* value = nullptr;
  for (const auto& [name_value, entry] : *map) {
    const std::string* name = name_value.as<std::string>();
    if (!name)
      return "argument names must be strings";
    const std::string** slot = nullptr;
    if (*name == "key") {
      slot = &key;
    } else if (with_value && *name == "value") {
      slot = &value;
    } else {
      return "unexpected argument \"" + *name + "\"";
    }
    if (*slot)
      return "argument \"" + *name + "\" given twice";
    *slot = entry.as<std::string>();
    if (!*slot)
      return "argument \"" + *name + "\" must be a string";
  }
  if (!key)
    return "missing argument \"key\"";
  if (key->empty() || HasNul(*key))
    return "\"key\" must be a non-empty string without NUL";
  if (with_value) {
    if (!value)
      return "missing argument \"value\"";
    if (HasNul(*value))
      return "\"value\" must not contain NUL";
  }
  out->key = *key;
  out->value = value;
  return std::nullopt;
}

// Keeps the call alive while libsecret works on it; owned by the callback.
struct PendingCall {
  std::shared_ptr<MethodCall> call;
};

std::unique_ptr<PendingCall> TakePending(gpointer user_data) {
  return std::unique_ptr<PendingCall>(static_cast<PendingCall*>(user_data));
}

gpointer NewPending(std::shared_ptr<MethodCall> call) {
  return new PendingCall{std::move(call)};
}

void RespondFailure(MethodCall& call, const GError* error) {
  // libsecret's messages describe the service, never the secret.
  call.RespondError(kStorageFailed, std::string("The secret service failed: ") + error->message);
}

void OnLookedUp(GObject*, GAsyncResult* result, gpointer user_data) {
  const std::unique_ptr<PendingCall> pending = TakePending(user_data);
  g_autoptr(GError) error = nullptr;
  const Password password(secret_password_lookup_finish(result, &error));
  if (error) {
    RespondFailure(*pending->call, error);
    return;
  }
  if (!password) {
    pending->call->RespondSuccess(Value());
    return;
  }
  Value text(std::string(password.get()));
  pending->call->RespondSuccess(text);
  // Our copy of the secret is wiped; the encoded answer belongs to the
  // messenger now.
  Wipe(*text.as<std::string>());
}

void OnStored(GObject*, GAsyncResult* result, gpointer user_data) {
  const std::unique_ptr<PendingCall> pending = TakePending(user_data);
  g_autoptr(GError) error = nullptr;
  if (!secret_password_store_finish(result, &error)) {
    RespondFailure(*pending->call, error);
    return;
  }
  pending->call->RespondSuccess(Value());
}

void OnCleared(GObject*, GAsyncResult* result, gpointer user_data) {
  const std::unique_ptr<PendingCall> pending = TakePending(user_data);
  g_autoptr(GError) error = nullptr;
  // False without an error means there was nothing to delete, which the
  // client asked for anyway.
  secret_password_clear_finish(result, &error);
  if (error) {
    RespondFailure(*pending->call, error);
    return;
  }
  pending->call->RespondSuccess(Value());
}

class SecureStoragePlugin {
 public:
  explicit SecureStoragePlugin(Messenger& messenger)
      : channel_(MethodChannel::Create(messenger, kSecureStorageChannel,
                                       std::make_shared<const StandardMethodCodec>())),
        cancellable_(g_cancellable_new()) {
    channel_->SetMethodCallHandler(&SecureStoragePlugin::HandleMethodCall, this);
  }

  // Calls still with libsecret are cancelled; their answers go to a
  // messenger that drops them when the view is gone.
  ~SecureStoragePlugin() {
    channel_->SetMethodCallHandler(nullptr, nullptr);
    g_cancellable_cancel(cancellable_.get());
  }

  SecureStoragePlugin(const SecureStoragePlugin&) = delete;
  SecureStoragePlugin& operator=(const SecureStoragePlugin&) = delete;

 private:
  static void HandleMethodCall(MethodChannel*, std::shared_ptr<MethodCall> call, void* user_data) {
    static_cast<SecureStoragePlugin*>(user_data)->Handle(std::move(call));
  }

  void Handle(std::shared_ptr<MethodCall> call) {
    const std::string& method = call->name();
    const bool read = method == "read";
    const bool write = method == "write";
    const bool erase = method == "delete";
    if (!read && !write && !erase) {
      call->RespondNotImplemented();
      return;
    }
    Arguments arguments;
    if (const auto problem = ParseArguments(call->arguments(), write, &arguments)) {
      call->RespondError(kInvalidArgument, *problem);
      return;
    }
    // The attribute list is C varargs: plain C strings, ended by NULL.
    const char* key = arguments.key.c_str();
    GCancellable* cancellable = cancellable_.get();
    if (read) {
      secret_password_lookup(&kSchema, cancellable, &OnLookedUp, NewPending(std::move(call)),
                             kKeyAttribute, key, nullptr);
    } else if (write) {
      const std::string label = kLabelPrefix + arguments.key;
      // libsecret copies the text into its own secure memory before this
      // returns; `arguments.value` points into the call, which lives on.
      secret_password_store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                            arguments.value->c_str(), cancellable, &OnStored, NewPending(call),
                            kKeyAttribute, key, nullptr);
    } else {
      secret_password_clear(&kSchema, cancellable, &OnCleared, NewPending(std::move(call)),
                            kKeyAttribute, key, nullptr);
    }
  }

  std::shared_ptr<MethodChannel> channel_;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
};

}  // namespace

void SecureStoragePluginRegisterWithRegistrar(PluginRegistrar* registrar) {
  registrar->AddPlugin(std::make_shared<SecureStoragePlugin>(registrar->messenger()));
}

}  // namespace tarnivex::engine
