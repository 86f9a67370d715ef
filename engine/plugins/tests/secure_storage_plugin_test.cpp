// The secure storage plug-in through the real messenger and channels,
// against a real gnome-keyring-daemon on the program's private session bus.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_test_harness.h"
#include "secure_storage_plugin.h"
#include "support/main_loop_wait.h"

namespace tarnivex::engine {
namespace {

using tarnivex::testing::RunFor;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using testing::Describe;
using testing::Invoke;
using testing::InvokeLater;
using testing::TestKeyring;
using testing::TestRegistrar;
using Kind = MethodResponse::Kind;

// Our items' schema, declared here again as another program would, plus the
// host's and a stranger's with the same attribute name.
SecretSchema MakeSchema(const char* name, const char* first, const char* second = nullptr) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {first, SECRET_SCHEMA_ATTRIBUTE_STRING};
  if (second)
    schema.attributes[1] = {second, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
const SecretSchema kOurSchema = MakeSchema(kSecureStorageSchemaName, "key");
const SecretSchema kHostSchema = MakeSchema("com.tarnivex.ClientVpn", "environment", "kind");
const SecretSchema kStrangerSchema = MakeSchema("org.example.Stranger", "key");

void Check(GError* error, const char* what) {
  if (error) {
    const std::string message = std::string(what) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
}

struct Item {
  std::string schema;
  std::string label;
  std::string secret;
  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "{" << item.schema << ", " << item.label << ", " << item.secret << "}";
}

// Every item whose attributes include key=`key`, whatever its schema.
std::vector<Item> ItemsWithKey(const std::string& key) {
  g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  Check(error, "search");
  std::vector<Item> items;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    g_autofree gchar* schema = secret_item_get_schema_name(item);
    g_autofree gchar* label = secret_item_get_label(item);
    SecretValue* value = secret_item_get_secret(item);
    items.push_back({schema ? schema : "", label ? label : "",
                     value ? secret_value_get_text(value) : "(none)"});
    if (value)
      secret_value_unref(value);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

std::optional<std::string> Lookup(const SecretSchema& schema, const char* name,
                                  const std::string& key) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(&schema, nullptr, &error, name, key.c_str(), nullptr);
  Check(error, "lookup");
  if (!text)
    return std::nullopt;
  std::string result = text;
  secret_password_free(text);
  return result;
}

// Runs an asynchronous libsecret call on the main context and returns its
// result. `start` gets the callback and its data. The first call of a test
// program goes this way: libsecret's service object, kept for the whole
// program, subscribes its D-Bus signals on the context it was made on, and
// made inside a _sync call that is the call's private context, which nobody
// runs again once GDBus wants to free the subscriptions' data there.
template <typename Start>
GAsyncResult* RunOnMainContext(Start start) {
  struct Waiter {
    GAsyncResult* result = nullptr;
  };
  auto* held = new std::shared_ptr<Waiter>(std::make_shared<Waiter>());
  const std::shared_ptr<Waiter> mine = *held;
  start(
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Waiter>> waiter(
            static_cast<std::shared_ptr<Waiter>*>(data));
        (*waiter)->result = G_ASYNC_RESULT(g_object_ref(result));
      },
      static_cast<gpointer>(held));
  if (!RunUntil([&] { return mine->result != nullptr; })) {
    throw std::runtime_error("libsecret did not answer");
  }
  return mine->result;
}

// The keyring's process, as the bus knows it.
pid_t SecretServicePid() {
  GError* error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  Check(error, "session bus");
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  Check(error, "keyring pid");
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  // Never a signal to a process group (0) or to init.
  if (pid <= 1)
    throw std::runtime_error("the bus named no keyring process");
  return static_cast<pid_t>(pid);
}

// Holds the keyring still (SIGSTOP), so a call stays pending as long as the
// test wants; it always runs on again.
class FrozenKeyring {
 public:
  FrozenKeyring() : pid_(SecretServicePid()) { ::kill(pid_, SIGSTOP); }
  ~FrozenKeyring() { Thaw(); }
  void Thaw() {
    if (!thawed_)
      ::kill(pid_, SIGCONT);
    thawed_ = true;
  }

 private:
  pid_t pid_;
  bool thawed_ = false;
};

ValueMap Key(const std::string& key) {
  return {{"key", key}};
}
ValueMap KeyValue(const std::string& key, const std::string& value) {
  return {{"key", key}, {"value", value}};
}

class SecureStoragePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestKeyring().startKeyring();
    // Our schema's items only, from whichever test left them.
    GError* error = nullptr;
    GAsyncResult* result = RunOnMainContext([](GAsyncReadyCallback done, gpointer data) {
      secret_password_clear(&kOurSchema, nullptr, done, data, nullptr);
    });
    secret_password_clear_finish(result, &error);
    g_object_unref(result);
    Check(error, "clear");
    TestRegistrar registrar(messenger_, plugins_);
    SecureStoragePluginRegisterWithRegistrar(&registrar);
  }

  void TearDown() override {
    plugins_.clear();
    RunPending();
  }

  MethodResponse Call(const std::string& method, const Value& arguments) {
    return Invoke(messenger_, kSecureStorageChannel, method, arguments);
  }

  // A keyring stopped or started anew voids libsecret's cached session.
  void StopKeyring() {
    TestKeyring().stopKeyring();
    secret_service_disconnect();
  }
  void StartKeyring() {
    TestKeyring().startKeyring();
    secret_service_disconnect();
  }

  Messenger messenger_;
  std::vector<std::shared_ptr<void>> plugins_;
};

MethodResponse Success(Value value = Value()) {
  return MethodResponse::Success(std::move(value));
}

MATCHER_P(Is, expected, "") {
  *result_listener << Describe(arg);
  if (arg.kind != expected.kind)
    return false;
  if (arg.kind == Kind::kSuccess)
    return arg.result == expected.result;
  if (arg.kind == Kind::kError)
    return arg.error.code == expected.error.code;
  return true;
}

MATCHER_P(FailsWith, code, "") {
  *result_listener << Describe(arg);
  return arg.kind == Kind::kError && arg.error.code == code && !arg.error.message.empty();
}

TEST_F(SecureStoragePluginTest, WriteReadOverwriteAndDelete) {
  EXPECT_THAT(Call("read", Key("token")), Is(Success()));
  EXPECT_THAT(Call("delete", Key("token")), Is(Success()));

  EXPECT_THAT(Call("write", KeyValue("token", "first")), Is(Success()));
  EXPECT_THAT(Call("read", Key("token")), Is(Success("first")));
  EXPECT_THAT(Call("write", KeyValue("token", "second")), Is(Success()));
  EXPECT_THAT(Call("read", Key("token")), Is(Success("second")));
  // Replaced, not added beside the old one.
  EXPECT_EQ(ItemsWithKey("token"),
            (std::vector<Item>{{kSecureStorageSchemaName, "Tarnivex: token", "second"}}));

  EXPECT_THAT(Call("delete", Key("token")), Is(Success()));
  EXPECT_THAT(Call("read", Key("token")), Is(Success()));
  EXPECT_TRUE(ItemsWithKey("token").empty());
  EXPECT_THAT(Call("delete", Key("token")), Is(Success()));
}

TEST_F(SecureStoragePluginTest, KeysAreIsolatedAndTextsComeBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> items = {
      {"token", "a"},
      {"Token", "b"},
      {"token2", ""},
      {"tok", "line one\nline two\r\n"},
      {"a key with spaces", "\"quoted\" 'text' \\ ;$(x)"},
      {"ключ/ü:✓", "ünïcødé ✓ 🔑"},
      {"long", std::string(8192, 'x')},
  };
  for (const auto& [key, value] : items) {
    ASSERT_THAT(Call("write", KeyValue(key, value)), Is(Success())) << key;
  }
  for (const auto& [key, value] : items) {
    EXPECT_THAT(Call("read", Key(key)), Is(Success(value))) << key;
  }
  EXPECT_THAT(Call("delete", Key("token")), Is(Success()));
  EXPECT_THAT(Call("read", Key("token")), Is(Success()));
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_THAT(Call("read", Key(items[i].first)), Is(Success(items[i].second))) << items[i].first;
  }
}

TEST_F(SecureStoragePluginTest, InvalidArgumentsAreRefusedAndChangeNothing) {
  ASSERT_THAT(Call("write", KeyValue("kept", "original")), Is(Success()));
  const std::string with_nul("ke\0pt", 5);
  // Maps with a non-string or repeated name never get past the codec.
  const std::vector<std::pair<std::string, Value>> calls = {
      {"read", Value()},
      {"read", "kept"},
      {"read", 42},
      {"read", ValueList{"kept"}},
      {"read", ValueMap{}},
      {"read", ValueMap{{"key", Value()}}},
      {"read", ValueMap{{"key", 1}}},
      {"read", ValueMap{{"key", true}}},
      {"read", ValueMap{{"key", ValueList{"kept"}}}},
      {"read", ValueMap{{"key", ""}}},
      {"read", ValueMap{{"key", with_nul}}},
      {"read", ValueMap{{"Key", "kept"}}},
      {"read", ValueMap{{"key", "kept"}, {"value", "x"}}},
      {"write", ValueMap{{"key", "kept"}}},
      {"write", ValueMap{{"value", "changed"}}},
      {"write", ValueMap{{"key", "kept"}, {"value", Value()}}},
      {"write", ValueMap{{"key", "kept"}, {"value", 5}}},
      {"write", ValueMap{{"key", "kept"}, {"value", ValueList{"changed"}}}},
      {"write", ValueMap{{"key", "kept"}, {"value", std::string("chan\0ged", 8)}}},
      {"write", ValueMap{{"key", ""}, {"value", "changed"}}},
      {"write", ValueMap{{"key", 7}, {"value", "changed"}}},
      {"write", ValueMap{{"key", "kept"}, {"value", "changed"}, {"label", "x"}}},
      {"write", ValueList{"kept", "changed"}},
      {"delete", Value()},
      {"delete", ValueMap{}},
      {"delete", ValueMap{{"key", ""}}},
      {"delete", ValueMap{{"key", 5}}},
      {"delete", ValueMap{{"key", with_nul}}},
      {"delete", ValueMap{{"key", "kept"}, {"value", "original"}}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_THAT(Call(calls[i].first, calls[i].second), FailsWith("INVALID_ARGUMENT"))
        << "case " << i << " (" << calls[i].first << ")";
  }
  EXPECT_EQ(ItemsWithKey("kept"),
            (std::vector<Item>{{kSecureStorageSchemaName, "Tarnivex: kept", "original"}}));
  EXPECT_TRUE(ItemsWithKey("other").empty());
  EXPECT_TRUE(ItemsWithKey("ke").empty());
  EXPECT_TRUE(ItemsWithKey("").empty());
}

TEST_F(SecureStoragePluginTest, OtherMethodsAreNotImplemented) {
  ASSERT_THAT(Call("write", KeyValue("kept", "original")), Is(Success()));
  for (const std::string method : {"Read", "readAll", "deleteAll", "containsKey", "", "write "}) {
    EXPECT_THAT(Call(method, KeyValue("kept", "changed")), Is(MethodResponse::NotImplemented()))
        << method;
  }
  EXPECT_EQ(Lookup(kOurSchema, "key", "kept"), "original");
}

// The client's items are found by our schema only: the host's VPN items and
// another program's item with the same attribute stay out of reach.
TEST_F(SecureStoragePluginTest, ItemsCarryTheirOwnSchemaAndLeaveOthersAlone) {
  GError* error = nullptr;
  secret_password_store_sync(&kHostSchema, SECRET_COLLECTION_DEFAULT, "host item", "host-secret",
                             nullptr, &error, "environment", "pilot", "kind", "identity", nullptr);
  Check(error, "store host item");
  secret_password_store_sync(&kStrangerSchema, SECRET_COLLECTION_DEFAULT, "stranger",
                             "stranger-secret", nullptr, &error, "key", "shared", nullptr);
  Check(error, "store stranger item");

  EXPECT_THAT(Call("read", Key("shared")), Is(Success()));
  EXPECT_THAT(Call("write", KeyValue("shared", "ours")), Is(Success()));
  EXPECT_THAT(Call("write", KeyValue("identity", "ours too")), Is(Success()));
  EXPECT_THAT(Call("read", Key("shared")), Is(Success("ours")));
  const Item stranger{"org.example.Stranger", "stranger", "stranger-secret"};
  const std::vector<Item> both = ItemsWithKey("shared");
  EXPECT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), stranger), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(),
                      Item{kSecureStorageSchemaName, "Tarnivex: shared", "ours"}),
            both.end());

  EXPECT_THAT(Call("delete", Key("shared")), Is(Success()));
  EXPECT_THAT(Call("delete", Key("identity")), Is(Success()));
  EXPECT_EQ(ItemsWithKey("shared"), std::vector<Item>{stranger});
  EXPECT_EQ(Lookup(kStrangerSchema, "key", "shared"), "stranger-secret");
  GError* lookup_error = nullptr;
  gchar* host = secret_password_lookup_sync(&kHostSchema, nullptr, &lookup_error, "environment",
                                            "pilot", "kind", "identity", nullptr);
  Check(lookup_error, "lookup host item");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "host-secret");
  secret_password_free(host);

  secret_password_clear_sync(&kHostSchema, nullptr, &error, "environment", "pilot", "kind",
                             "identity", nullptr);
  Check(error, "clear host item");
  secret_password_clear_sync(&kStrangerSchema, nullptr, &error, "key", "shared", nullptr);
  Check(error, "clear stranger item");
}

// While the keyring is held still the call stays pending and the main loop
// keeps running; once it runs on, the answer comes.
TEST_F(SecureStoragePluginTest, AnswersComeLaterWhileTheMainLoopRuns) {
  ASSERT_THAT(Call("write", KeyValue("kept", "original")), Is(Success()));
  const std::vector<std::pair<std::string, Value>> calls = {
      {"read", Key("kept")},
      {"write", KeyValue("kept", "changed")},
      {"delete", Key("kept")},
  };
  const std::vector<MethodResponse> answers = {Success("original"), Success(), Success()};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    FrozenKeyring frozen;
    struct Ticks {
      int count = 0;
      int answers_before_thaw = -1;
      FrozenKeyring* frozen;
      std::shared_ptr<testing::Answer> answer;
    } ticks{0, -1, &frozen, nullptr};
    ticks.answer = InvokeLater(messenger_, kSecureStorageChannel, calls[i].first, calls[i].second);
    // Thaws after thirty ticks of a 10 ms timer, noting whether an answer
    // had come by then.
    const guint timer = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Ticks*>(data);
          if (++t->count < 30)
            return G_SOURCE_CONTINUE;
          t->answers_before_thaw = t->answer->count;
          t->frozen->Thaw();
          return G_SOURCE_REMOVE;
        },
        &ticks);
    const bool answered = RunUntil([&] { return ticks.answer->count > 0; });
    if (ticks.count < 30)
      g_source_remove(timer);
    ASSERT_TRUE(answered) << calls[i].first;
    EXPECT_EQ(ticks.answers_before_thaw, 0) << calls[i].first;
    EXPECT_THAT(*ticks.answer->response, Is(answers[i])) << calls[i].first;
  }
  EXPECT_THAT(Call("read", Key("kept")), Is(Success()));
}

// A plug-in released with a call at the keyring cancels it: the call is
// answered at once, while the keyring is still held, and only once. (A
// request already on the bus still reaches the keyring when it runs on: D-Bus
// cannot take a message back.)
TEST_F(SecureStoragePluginTest, ReleasingThePluginCancelsPendingCalls) {
  FrozenKeyring frozen;
  const auto read = InvokeLater(messenger_, kSecureStorageChannel, "read", Key("kept"));
  const auto write =
      InvokeLater(messenger_, kSecureStorageChannel, "write", KeyValue("cancelled", "never"));
  RunFor(std::chrono::milliseconds(200));
  ASSERT_EQ(read->count + write->count, 0);
  plugins_.clear();
  EXPECT_TRUE(RunUntil([&] { return read->count > 0 && write->count > 0; }));
  EXPECT_THAT(read->response.value_or(Success()), FailsWith("SECURE_STORAGE_FAILED"));
  EXPECT_THAT(write->response.value_or(Success()), FailsWith("SECURE_STORAGE_FAILED"));
  frozen.Thaw();
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(read->count, 1);
  EXPECT_EQ(write->count, 1);
}

TEST_F(SecureStoragePluginTest, WithoutTheSecretServiceCallsFailAndLaterSucceed) {
  ASSERT_THAT(Call("write", KeyValue("kept", "original")), Is(Success()));
  StopKeyring();
  EXPECT_THAT(Call("read", Key("kept")), FailsWith("SECURE_STORAGE_FAILED"));
  EXPECT_THAT(Call("write", KeyValue("kept", "changed")), FailsWith("SECURE_STORAGE_FAILED"));
  EXPECT_THAT(Call("delete", Key("kept")), FailsWith("SECURE_STORAGE_FAILED"));
  StartKeyring();
  EXPECT_THAT(Call("read", Key("kept")), Is(Success("original")));
}

}  // namespace
}  // namespace tarnivex::engine
