// The identity key and the stored profile against a real gnome-keyring-daemon
// on a private session bus, with the real `wg` installed as each
// environment's `awg` behind a wrapper that records every subcommand.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "profile.h"
#include "support/private_keyring.h"
#include "support/sanitizer_report.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "tunnel_parameters.h"
#include "vpn_secret_store.h"

namespace tarnivex {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::PrivateKeyring;
using testing::readTextFile;
using testing::RestoredFile;
using testing::TempDir;
using testing::writeTextFile;

// These texts are compared whole with what the host throws, so changing a message there, even by
// an accent or a full stop, makes the tests fail until it is changed here as well.
constexpr char kInvalidEnvironment[] = "El entorno de Tarnivex no es válido.";
constexpr char kLookupFailed[] = "No se pudo acceder al almacén seguro de Linux.";
constexpr char kClearFailed[] = "No se pudo limpiar el almacén seguro de Linux.";
constexpr char kIdentityFailed[] = "No se pudo preparar la identidad VPN de Linux.";
constexpr char kIdentityNotReady[] = "La identidad VPN todavía no está preparada.";
constexpr char kNoProfile[] = "El dispositivo todavía no tiene un perfil VPN.";
constexpr char kInvalidLocalProfile[] = "El perfil VPN local no es válido.";
constexpr char kEndpointRefused[] = "El nodo devolvió un endpoint VPN no válido.";
constexpr char kParametersRefused[] = "El nodo devolvió parámetros VPN no válidos.";
constexpr char kRoutesRefused[] = "El nodo devolvió rutas VPN no válidas.";
constexpr char kAwgRefused[] = "El nodo devolvió un parámetro AmneziaWG no válido.";

// SetUp clears and equips each of these in turn. The names are matched exactly: the test with
// unknown names expects "Pilot" and "local " to be refused.
const std::vector<std::string> kEnvironments = {"production", "pilot", "local"};
// A key is 32 bytes, which Base64 writes as 43 characters and one "=". The first 42 characters
// carry 252 of the 256 bits, so the 43rd holds the last 4 bits followed by two zero bits. Only the
// 16 letters whose value is a multiple of 4 can stand there: A is 0, E is 4, and so on up to 8,
// which is 60.
const std::regex kKeyPattern{"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="};

// The keyring of this test process. Started on first use, before GLib has
// any thread, since that is the only safe moment to set the bus address;
// ended by the environment below.
std::unique_ptr<PrivateKeyring>& SharedKeyring() {
  // The pointer is returned by reference so that the global TearDown can end the keyring by
  // resetting it. A call after that reset would start another one.
  static std::unique_ptr<PrivateKeyring> keyring;
  if (!keyring) {
    // The bus address is known only once this object exists. It then replaces any address
    // inherited from the desktop, without which libsecret would read and change the developer's
    // own keyring.
    keyring = std::make_unique<PrivateKeyring>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  return keyring;
}

// libsecret caches its service object for the process; dropping it before
// the end lets LeakSanitizer see only what we leak.
class KeyringEnvironment : public ::testing::Environment {
 public:
  // Runs once, after the last test. The disconnect comes first, while the bus it talks to is still
  // there; the reset then ends that bus.
  void TearDown() override {
    secret_service_disconnect();
    SharedKeyring().reset();
  }
};
::testing::Environment* const kKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// The same schema, declared independently: what a keyring tool would use to
// find the host's items.
const SecretSchema* TestSchema() {
  // Built once and kept for the life of the process, so the returned pointer stays valid for every
  // libsecret call.
  static const SecretSchema schema = [] {
    // The braces zero the whole struct, and the first attribute without a name ends the list after
    // the two set below.
    SecretSchema s{};
    s.name = "com.tarnivex.ClientVpn";
    // With no flags libsecret also matches the schema name, so an item the host stored under
    // another schema name would not be found here.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"environment", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Keeps three outcomes apart: the text when there is an item, no value when there is none, and an
// exception when the lookup itself failed. A test that expects no item therefore cannot pass
// merely because the keyring was unreachable.
std::optional<std::string> StoredItem(const std::string& environment, const std::string& kind) {
  g_autoptr(GError) error = nullptr;
  gchar* text = secret_password_lookup_sync(TestSchema(), nullptr, &error, "environment",
                                            environment.c_str(), "kind", kind.c_str(), nullptr);
  // The error has to be looked at before the text, because the lookup returns null both on failure
  // and when nothing matches.
  if (error) {
    throw std::runtime_error(std::string("test lookup failed: ") + error->message);
  }
  if (!text) {
    return std::nullopt;
  }
  // The text belongs to libsecret and has to go back through its own free function, so the result
  // is copied out first.
  std::string result = text;
  secret_password_free(text);
  return result;
}

// Writes any text straight into the keyring, past the checks of SaveTunnelProfile, which is how a
// damaged profile gets there. An item with the same attributes is replaced, so a loop can plant
// one text after another.
void StoreItem(const std::string& environment, const std::string& kind, const std::string& text) {
  g_autoptr(GError) error = nullptr;
  if (!secret_password_store_sync(TestSchema(), SECRET_COLLECTION_DEFAULT, "test item",
                                  text.c_str(), nullptr, &error, "environment", environment.c_str(),
                                  "kind", kind.c_str(), nullptr)) {
    throw std::runtime_error(std::string("test store failed: ") + error->message);
  }
}

// What the call threw, or "" when it returned.
template <typename F>
std::string Failure(F&& call) {
  // Only runtime_error is turned into text. An exception of another type passes through and fails
  // the test, so a wrong exception type is noticed too.
  try {
    call();
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// A set the host accepts, from which a test changes one thing at a time. The environment entry
// stays "pilot" even where a test saves the map for production, and that save is expected to
// succeed.
ValueMap Parameters(const std::string& endpoint = "vpn.example.com:51820") {
  return {
      {"environment", "pilot"},
      // The service takes an interface address only in its network's
      // canonical form, so a host address carries /32.
      {"address", "10.8.0.5/32"},
      {"endpoint", endpoint},
      {"serverPublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
      {"dnsServers", ValueList{"10.8.0.1", "1.1.1.1"}},
      {"allowedIps", ValueList{"10.0.0.0/8", "0.0.0.0/0"}},
      {"awgParameters", ValueMap{{"Jc", 4},
                                 {"Jmin", 40},
                                 {"Jmax", 70},
                                 {"S1", 15},
                                 {"H1", 1234},
                                 {"I1", "<b 0x0102>"},
                                 {"DisableCookies", false}}},
  };
}

// Every test that runs starts with a running keyring, no items in the three environments, and a
// recording awg in each. The call logs lie in a folder that belongs to the fixture object, so the
// counts start at zero for each test.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tree configured without the sandbox would run the tools of the
    // machine's own installation.
    if (std::string_view(TARNIVEX_TEST_TOOLS_ROOT).starts_with("/usr/lib/tarnivex")) {
      // The macro returns from SetUp and the test body is not run, but TearDown still is.
      // sandboxed_ is still false at that point, so TearDown leaves the tools alone.
      GTEST_SKIP() << "this test tree was not configured with the sandbox tool paths";
    }
    // The keyring must run before the loop below, since ClearIdentity needs it. A test that ended
    // early may have left it stopped.
    keyring_ = SharedKeyring().get();
    startKeyring();
    sandboxed_ = true;
    for (const std::string& environment : kEnvironments) {
      // Removes the identity and the profile that an earlier test left in the shared keyring.
      // Without this a first call would find an old key and the genkey counts would be wrong.
      ClearIdentity(environment);
      // The service's stand-in lives there too: it comes back at the end.
      restored_.push_back(std::make_unique<RestoredFile>(toolPath(environment)));
      // The order matters: the RestoredFile above has to see the original tool before this call
      // removes it.
      installTool(environment, recordingTool(environment));
    }
  }

  void TearDown() override {
    if (!sandboxed_) {
      return;
    }
    // The service's stand-ins share these folders: each tool as it was.
    restored_.clear();
  }

  static std::string toolPath(const std::string& environment) {
    return std::string(TARNIVEX_TEST_TOOLS_ROOT) + "/" + environment + "/bin/awg";
  }

  void installTool(const std::string& environment, const std::string& script) {
    // Removing first makes the script a new file instead of overwriting whatever the path led to.
    // Removing a path that does not exist is no error, which the broken tool test relies on when
    // it has already deleted the file.
    std::filesystem::remove(toolPath(environment));
    writeTextFile(toolPath(environment), script, 0755);
  }

  // The real wg, recording each subcommand.
  std::string recordingTool(const std::string& environment) const {
    // Only the first argument is logged. The exec puts wg in the place of the shell, so the host
    // sees its input, output and exit status unaltered.
    return "#!/bin/sh\necho \"$1\" >> " + callLog(environment) + "\nexec /usr/bin/wg \"$@\"\n";
  }

  std::string callLog(const std::string& environment) const {
    return dir_ / ("calls-" + environment);
  }

  // Counts the lines that equal the subcommand exactly, each comparison adding 0 or 1. A log of
  // genkey, pubkey, pubkey gives 1 for "genkey" and 2 for "pubkey".
  int calls(const std::string& environment, const std::string& subcommand) const {
    std::istringstream log(readTextFile(callLog(environment)));
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      count += line == subcommand;
    }
    return count;
  }

  // Each start or stop of the daemon voids libsecret's cached session.
  void startKeyring() {
    keyring_->startKeyring();
    secret_service_disconnect();
  }
  void stopKeyring() {
    keyring_->stopKeyring();
    secret_service_disconnect();
  }

  // Not owned: the pointer in SharedKeyring keeps the object alive across the tests.
  PrivateKeyring* keyring_ = nullptr;
  bool sandboxed_ = false;
  // Destroying an entry puts its awg back, so the entries have to be kept for as long as the
  // test's own scripts are installed.
  std::vector<std::unique_ptr<RestoredFile>> restored_;
  TempDir dir_;
};

TEST_F(SecretStoreTest, FirstCallCreatesTheKeyAndLaterCallsOnlyDeriveIt) {
  const std::string first = GetOrCreatePublicKey("pilot");
  EXPECT_TRUE(std::regex_match(first, kKeyPattern)) << first;
  EXPECT_EQ(calls("pilot", "genkey"), 1);
  const std::optional<std::string> stored = StoredItem("pilot", "identity");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(*stored, kKeyPattern));
  // The keyring holds the private key and the caller gets the public one. Were they equal, the
  // private key would have been handed out.
  EXPECT_NE(*stored, first);

  EXPECT_EQ(GetOrCreatePublicKey("pilot"), first);
  EXPECT_EQ(GetOrCreatePublicKey("pilot"), first);
  EXPECT_EQ(calls("pilot", "genkey"), 1);
  // The public key is derived anew on each call: three calls make three pubkey runs, while only
  // the first of them also ran genkey.
  EXPECT_EQ(calls("pilot", "pubkey"), 3);
  EXPECT_EQ(StoredItem("pilot", "identity"), stored);
}

TEST_F(SecretStoreTest, ConcurrentFirstCallsShareOneKey) {
  std::string a;
  std::string b;
  // SetUp removed the key, so both threads may find none. If lookup, genkey and store were not one
  // step under a lock, both could generate a key and one caller would hold a public key whose
  // private half was overwritten. Each thread writes its own string, read only after the joins.
  std::thread first([&] { a = GetOrCreatePublicKey("production"); });
  std::thread second([&] { b = GetOrCreatePublicKey("production"); });
  first.join();
  second.join();
  EXPECT_TRUE(std::regex_match(a, kKeyPattern)) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(calls("production", "genkey"), 1);
}

TEST_F(SecretStoreTest, EnvironmentsKeepIndependentItems) {
  const std::string pilot = GetOrCreatePublicKey("pilot");
  const std::string production = GetOrCreatePublicKey("production");
  EXPECT_NE(pilot, production);
  SaveTunnelProfile("pilot", Value(Parameters()));
  SaveTunnelProfile("production", Value(Parameters()));
  EXPECT_FALSE(HasTunnelProfile("local"));
  // Asking whether a profile exists must not create an identity on the way.
  EXPECT_FALSE(StoredItem("local", "identity"));

  ClearIdentity("pilot");
  EXPECT_FALSE(HasTunnelProfile("pilot"));
  EXPECT_FALSE(StoredItem("pilot", "identity"));
  EXPECT_TRUE(HasTunnelProfile("production"));
  // The same key with genkey still at 1 shows that production's item was read back, not made again
  // after pilot was cleared.
  EXPECT_EQ(GetOrCreatePublicKey("production"), production);
  EXPECT_EQ(calls("production", "genkey"), 1);

  // A cleared identity is made anew.
  EXPECT_NE(GetOrCreatePublicKey("pilot"), pilot);
  // One run for the first key and one after the clearing.
  EXPECT_EQ(calls("pilot", "genkey"), 2);
  // Clearing what is not there succeeds.
  EXPECT_NO_THROW(ClearIdentity("local"));
}

TEST_F(SecretStoreTest, EveryOperationRefusesAnUnknownEnvironmentFirst) {
  // Wrong case, an empty name and a trailing space are all refused, so a name is neither folded
  // nor trimmed before it is compared.
  for (const std::string environment : {"Pilot", "PRODUCTION", "", "local ", "staging"}) {
    EXPECT_EQ(Failure([&] { GetOrCreatePublicKey(environment); }), kInvalidEnvironment);
    EXPECT_EQ(Failure([&] { ClearIdentity(environment); }), kInvalidEnvironment);
    // The parameters are valid and no identity exists, so getting this message and not the one
    // about the identity shows that the environment is checked first.
    EXPECT_EQ(Failure([&] { SaveTunnelProfile(environment, Value(Parameters())); }),
              kInvalidEnvironment);
    EXPECT_EQ(Failure([&] { ReadTunnelProfile(environment); }), kInvalidEnvironment);
    EXPECT_EQ(Failure([&] { HasTunnelProfile(environment); }), kInvalidEnvironment);
  }
}

TEST_F(SecretStoreTest, KeyToolOutputLosesOnlyTrailingLineEnds) {
  // The shell's $(...) drops wg's own line end and printf adds CR, LF, LF, CR, so the host reads
  // 44 key characters and four bytes of line ends. Trimming only LF would stop at the final CR and
  // leave the key invalid.
  installTool("local",
              "#!/bin/sh\nout=$(/usr/bin/wg \"$@\") || exit 1\nprintf '%s\\r\\n\\n\\r' \"$out\"\n");
  const std::string key = GetOrCreatePublicKey("local");
  EXPECT_TRUE(std::regex_match(key, kKeyPattern)) << key;
  // The stored key is trimmed as well: 44 characters, with none of the four added bytes.
  EXPECT_EQ(StoredItem("local", "identity")->size(), 44u);
  EXPECT_EQ(GetOrCreatePublicKey("local"), key);
}

TEST_F(SecretStoreTest, BrokenKeyToolFailsAndLeavesItemsAsTheyWere) {
  const std::string key = GetOrCreatePublicKey("pilot");
  SaveTunnelProfile("pilot", Value(Parameters()));
  const std::optional<std::string> identity = StoredItem("pilot", "identity");
  const std::optional<std::string> profile = StoredItem("pilot", "profile");

  // Each tool breaks at another point: it cannot be started, prints no key, prints a key with a
  // trailing space that is not a line end, prints a good key but fails, dies from a signal, or
  // prints bytes that are not text. No value means that no file is installed.
  const std::vector<std::pair<const char*, std::optional<std::string>>> tools = {
      {"missing", std::nullopt},
      {"garbage", "#!/bin/sh\necho not-a-key\n"},
      {"a key with a space", "#!/bin/sh\necho 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= '\n"},
      {"good output, status 1", "#!/bin/sh\n/usr/bin/wg \"$@\"\nexit 1\n"},
      {"killed", "#!/bin/sh\nkill -9 $$\n"},
      {"not UTF-8", "#!/bin/sh\nprintf '\\377\\376\\n'\n"},
  };
  for (const auto& [name, script] : tools) {
    for (const std::string environment : {"pilot", "local"}) {
      // Done here as well as in installTool, because the missing tool case installs nothing
      // afterwards.
      std::filesystem::remove(toolPath(environment));
      if (script) {
        installTool(environment, *script);
      }
      // pilot has a key (pubkey fails), local has none (genkey fails).
      EXPECT_EQ(Failure([&] { GetOrCreatePublicKey(environment); }), kIdentityFailed)
          << name << " " << environment;
    }
    // Compared after each tool, so that a failure which rewrote or dropped an item is tied to the
    // tool that caused it.
    EXPECT_EQ(StoredItem("pilot", "identity"), identity) << name;
    EXPECT_EQ(StoredItem("pilot", "profile"), profile) << name;
    EXPECT_FALSE(StoredItem("local", "identity")) << name;
  }
  // With a working tool back, the old public key must come out again, so the stored identity is
  // still usable and not merely present.
  installTool("pilot", recordingTool("pilot"));
  EXPECT_EQ(GetOrCreatePublicKey("pilot"), key);
}

TEST_F(SecretStoreTest, KeyringWithoutSecretServiceFailsAndKeepsItems) {
  const std::string key = GetOrCreatePublicKey("pilot");
  SaveTunnelProfile("pilot", Value(Parameters()));
  const TunnelProfile before = ReadTunnelProfile("pilot");

  stopKeyring();
  // An unreachable keyring must not be taken for an empty one. Otherwise the host would generate a
  // new key and lose the identity pilot already has.
  EXPECT_EQ(Failure([] { GetOrCreatePublicKey("pilot"); }), kLookupFailed);
  EXPECT_EQ(Failure([] { GetOrCreatePublicKey("local"); }), kLookupFailed);
  EXPECT_EQ(Failure([] { SaveTunnelProfile("pilot", Value(Parameters("vpn:1"))); }), kLookupFailed);
  EXPECT_EQ(Failure([] { ReadTunnelProfile("pilot"); }), kLookupFailed);
  EXPECT_EQ(Failure([] { HasTunnelProfile("pilot"); }), kLookupFailed);
  EXPECT_EQ(Failure([] { ClearIdentity("pilot"); }), kClearFailed);
  // The lookup failed before the tool was run, so no key was generated that could not be stored.
  EXPECT_EQ(calls("local", "genkey"), 0);

  // From here the restarted daemon has to serve the items stored before the stop, with no second
  // genkey.
  startKeyring();
  EXPECT_EQ(GetOrCreatePublicKey("pilot"), key);
  EXPECT_EQ(calls("pilot", "genkey"), 1);
  const TunnelProfile after = ReadTunnelProfile("pilot");
  EXPECT_EQ(after.configuration, before.configuration);
  EXPECT_EQ(after.dns_servers, before.dns_servers);
  EXPECT_FALSE(StoredItem("local", "identity"));
}

TEST_F(SecretStoreTest, SavedProfileReadsBackAndPassesTheServiceValidation) {
  // SetUp left no identity. The configuration contains the private key, so a profile cannot be
  // built before there is one.
  EXPECT_EQ(Failure([] { SaveTunnelProfile("pilot", Value(Parameters())); }), kIdentityNotReady);
  // Before any parameter is looked at.
  EXPECT_EQ(Failure([] { SaveTunnelProfile("pilot", Value()); }), kIdentityNotReady);
  EXPECT_EQ(Failure([] { ReadTunnelProfile("pilot"); }), kNoProfile);
  EXPECT_FALSE(HasTunnelProfile("pilot"));

  GetOrCreatePublicKey("pilot");
  const ValueMap parameters = Parameters();
  SaveTunnelProfile("pilot", Value(parameters));
  EXPECT_TRUE(HasTunnelProfile("pilot"));

  const std::string private_key = *StoredItem("pilot", "identity");
  std::vector<std::string> dns;
  // The expected text is built from the private key read out of the keyring, so a profile saved
  // with any other key would differ.
  const std::string expected = detail::BuildConfiguration(Value(parameters), private_key, dns);
  const TunnelProfile profile = ReadTunnelProfile("pilot");
  EXPECT_EQ(profile.configuration, expected);
  EXPECT_EQ(profile.dns_servers, (std::vector<std::string>{"10.8.0.1", "1.1.1.1"}));
  // The service's own check runs on what was read back. It takes the DNS servers as one text
  // joined by commas, unlike the stored list, which uses semicolons.
  const auto validated = vpnd::validateProfile(profile.configuration, "10.8.0.1,1.1.1.1");
  ASSERT_TRUE(validated);
  EXPECT_EQ(*validated, profile.dns_servers);

  // The item is a key file a keyring tool can show.
  g_autoptr(GKeyFile) file = g_key_file_new();
  // A length of -1 tells GLib that the text ends at its NUL byte.
  ASSERT_TRUE(g_key_file_load_from_data(file, StoredItem("pilot", "profile")->c_str(),
                                        static_cast<gsize>(-1), G_KEY_FILE_NONE, nullptr));
  // get_string undoes the key file escapes, so the "\n" sequences in the item become real line
  // breaks again and the text can equal the built one.
  g_autofree gchar* configuration = g_key_file_get_string(file, "Tunnel", "Configuration", nullptr);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(std::string(configuration), expected);
  // get_value returns the raw text, so the separators show, including the one GLib writes after
  // the last entry.
  g_autofree gchar* servers = g_key_file_get_value(file, "Tunnel", "DnsServers", nullptr);
  ASSERT_TRUE(servers);
  EXPECT_EQ(std::string(servers), "10.8.0.1;1.1.1.1;");
}

TEST_F(SecretStoreTest, RefusedSaveLeavesTheEarlierProfile) {
  GetOrCreatePublicKey("pilot");
  SaveTunnelProfile("pilot", Value(Parameters()));
  const std::optional<std::string> before = StoredItem("pilot", "profile");
  // Port 0 makes the endpoint invalid while all the other parameters stay good.
  EXPECT_EQ(Failure([] { SaveTunnelProfile("pilot", Value(Parameters("vpn.example.com:0"))); }),
            kEndpointRefused);
  EXPECT_EQ(StoredItem("pilot", "profile"), before);

  // A valid one replaces it.
  SaveTunnelProfile("pilot", Value(Parameters("vpn.example.com:443")));
  // The line end is part of the search, so a longer port such as 4430 would not match.
  EXPECT_NE(ReadTunnelProfile("pilot").configuration.find("Endpoint = vpn.example.com:443\n"),
            std::string::npos);
}

// What the service would refuse never reaches the keyring: neither over
// a stored profile nor where there was none. What it takes is stored.
TEST_F(SecretStoreTest, OnlyValuesTheServiceTakesAreStored) {
  using tunnel_parameters::ProtectedPaddings;
  using tunnel_parameters::Set;
  using tunnel_parameters::SetAwg;
  // A case edits a fresh copy of Parameters. A null refusal sends it down the branch that expects
  // the profile to be stored.
  struct Case {
    const char* name;
    std::function<void(ValueMap&)> change;
    const char* refusal;  // nullptr: stored, with `line` in the profile
    // Starts and ends with a line break so that only a whole line matches: "\nH1 = 7\n" is not
    // found in "H1 = 70".
    std::string line;
  };
  const std::vector<Case> cases = {
      {"address with host bits set", [](ValueMap& p) { Set(p, "address", "10.8.0.5/24"); },
       kParametersRefused, ""},
      {"route with host bits set",
       [](ValueMap& p) {
         // The bad route comes second, so checking only the first entry would not be enough.
         Set(p, "allowedIps", ValueList{"0.0.0.0/0", "10.8.0.1/24"});
       },
       kRoutesRefused, ""},
      {"integer above 65535",
       [](ValueMap& p) {
         SetAwg(p, {{"Jc", 65536}});
       },
       kAwgRefused, ""},
      {"negative integer",
       [](ValueMap& p) {
         SetAwg(p, {{"S1", -1}});
       },
       kAwgRefused, ""},
      {"fraction",
       [](ValueMap& p) {
         SetAwg(p, {{"H1", 0.5}});
       },
       kAwgRefused, ""},
      {"reversed range",
       [](ValueMap& p) {
         SetAwg(p, {{"RekeyTimeout", "9-3"}});
       },
       kAwgRefused, ""},
      {"name twice",
       [](ValueMap& p) {
         SetAwg(p, {{"Jc", 4}, {"Jc", 5}});
       },
       kAwgRefused, ""},
      {"header protection with a padding of 11",
       [](ValueMap& p) { SetAwg(p, ProtectedPaddings(12, 12, 12, 11)); }, kAwgRefused, ""},
      {"header protection without its paddings",
       [](ValueMap& p) {
         SetAwg(p, {{"HeaderProtectionKey", tunnel_parameters::kHeaderKey}});
       },
       kAwgRefused, ""},
      {"network address", [](ValueMap& p) { Set(p, "address", "10.8.0.0/24"); }, nullptr,
       "\nAddress = 10.8.0.0/24\n"},
      {"integer 65535",
       [](ValueMap& p) {
         SetAwg(p, {{"H4", 65535}});
       },
       nullptr, "\nH4 = 65535\n"},
      {"whole double",
       [](ValueMap& p) {
         // A double is accepted when it is whole, and it is written without a fraction: 7.0
         // becomes 7, whereas 0.5 above is refused.
         SetAwg(p, {{"H1", 7.0}});
       },
       nullptr, "\nH1 = 7\n"},
      {"header protection with paddings of 12",
       [](ValueMap& p) { SetAwg(p, ProtectedPaddings(12, 12, 12, 12)); }, nullptr, "\nS4 = 12\n"},
  };
  GetOrCreatePublicKey("pilot");
  // local gets an identity but no profile. Without the identity its saves would fail with the
  // message about the identity and never reach the parameters.
  GetOrCreatePublicKey("local");
  SaveTunnelProfile("pilot", Value(Parameters()));
  for (const Case& c : cases) {
    ValueMap parameters = Parameters();
    c.change(parameters);
    // Read again for each case, because every accepted case replaces the profile.
    const std::optional<std::string> before = StoredItem("pilot", "profile");
    if (c.refusal) {
      EXPECT_EQ(Failure([&] { SaveTunnelProfile("pilot", Value(parameters)); }), c.refusal)
          << c.name;
      EXPECT_EQ(StoredItem("pilot", "profile"), before) << c.name;
      EXPECT_EQ(Failure([&] { SaveTunnelProfile("local", Value(parameters)); }), c.refusal)
          << c.name;
      EXPECT_FALSE(HasTunnelProfile("local")) << c.name;
      continue;
    }
    // Stops the test on a refusal, since the checks below would otherwise read the profile of an
    // earlier case.
    ASSERT_EQ(Failure([&] { SaveTunnelProfile("pilot", Value(parameters)); }), "") << c.name;
    const TunnelProfile stored = ReadTunnelProfile("pilot");
    EXPECT_NE(stored.configuration.find(c.line), std::string::npos) << c.name;
    EXPECT_TRUE(vpnd::validateProfile(stored.configuration, "10.8.0.1,1.1.1.1")) << c.name;
  }
}

TEST_F(SecretStoreTest, DamagedProfileItemIsRefusedButStillCounts) {
  // The doubled backslashes leave the two characters "\n" in the item, which is how a key file
  // keeps several lines in one value. Only the last line break is real and ends the entry.
  const std::string config = "Configuration=[Interface]\\nPrivateKey = x\\n\n";
  // Each text breaks one rule: the key file form, the Tunnel group, the two keys, one to four IPv4
  // servers, or a configuration of 1 to 16384 bytes.
  const std::vector<std::pair<const char*, std::string>> items = {
      {"not a key file", "not a key file"},
      {"no group", "Configuration=x\nDnsServers=10.8.0.1\n"},
      {"other group", "[Other]\n" + config + "DnsServers=10.8.0.1\n"},
      {"no configuration", "[Tunnel]\nDnsServers=10.8.0.1\n"},
      {"no DNS", "[Tunnel]\n" + config},
      {"empty DNS list", "[Tunnel]\n" + config + "DnsServers=\n"},
      {"five DNS", "[Tunnel]\n" + config + "DnsServers=1.1.1.1;1.1.1.2;1.1.1.3;1.1.1.4;1.1.1.5\n"},
      {"IPv6 DNS", "[Tunnel]\n" + config + "DnsServers=10.8.0.1;2606:4700::1111\n"},
      {"empty configuration", "[Tunnel]\nConfiguration=\nDnsServers=10.8.0.1\n"},
      {"configuration of 16385 bytes",
       "[Tunnel]\nConfiguration=" + std::string(16385, 'x') + "\nDnsServers=10.8.0.1\n"},
  };
  for (const auto& [name, text] : items) {
    StoreItem("pilot", "profile", text);
    EXPECT_EQ(Failure([] { ReadTunnelProfile("pilot"); }), kInvalidLocalProfile) << name;
    // HasTunnelProfile reports only that an item exists and does not parse it, so a damaged
    // profile counts as present although reading it fails.
    EXPECT_TRUE(HasTunnelProfile("pilot")) << name;
  }
  // The limit itself is fine, and four servers are.
  StoreItem("pilot", "profile",
            "[Tunnel]\nConfiguration=" + std::string(16384, 'x') +
                "\nDnsServers=1.1.1.1;1.1.1.2;1.1.1.3;1.1.1.4\n");
  // A run of "x" is no real configuration and no identity exists here, yet it is returned: reading
  // checks the form and the size of the item, not the configuration's content.
  EXPECT_EQ(ReadTunnelProfile("pilot").configuration.size(), 16384u);
}

// Standard error, file descriptor 2, while `body` runs: where GLib's default
// log writer and any child that inherits our stderr would write.
template <typename F>
std::string CapturedStandardError(const std::string& path, F&& body) {
  // Text still buffered from before must go to the old stderr and not into the file.
  std::fflush(stderr);
  // Keeps a second descriptor on the real stderr, from which descriptor 2 is put back after the
  // body.
  const int saved = ::dup(2);
  std::FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), 2);
  body();
  // Flushed while descriptor 2 still points at the file, or the last buffered text would miss it.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);
  return readTextFile(path);
}

TEST_F(SecretStoreTest, NoKeyMaterialReachesStandardError) {
  // A tool that echoes whatever it reads and prints to its own stderr: the
  // host must not pass that on.
  installTool("pilot", "#!/bin/sh\necho \"$1\" >> " + callLog("pilot") +
                           "\nif [ \"$1\" = pubkey ]; then key=$(cat); echo \"stdin: $key\" >&2;"
                           " printf '%s' \"$key\" | /usr/bin/wg pubkey;"
                           " else /usr/bin/wg genkey | tee /dev/stderr; fi\n");
  std::string public_key;
  // The capture covers making a key, deriving it again, saving, reading, a refused save and a
  // failing tool, so the error paths are searched as well.
  const std::string output = CapturedStandardError(dir_ / "stderr", [&] {
    public_key = GetOrCreatePublicKey("pilot");
    GetOrCreatePublicKey("pilot");
    SaveTunnelProfile("pilot", Value(Parameters()));
    ReadTunnelProfile("pilot");
    Failure([] { SaveTunnelProfile("pilot", Value(Parameters("vpn:0"))); });
    // This tool copies the private key it gets on stdin to its stderr and then prints no valid
    // key, which takes the host into its failure path with the key at hand.
    installTool("pilot", "#!/bin/sh\ncat >&2; echo not-a-key\n");
    Failure([] { GetOrCreatePublicKey("pilot"); });
  });
  const std::string private_key = *StoredItem("pilot", "identity");
  // Shows that the echoing tool really produced a key, since an empty capture would prove nothing
  // if it had never worked.
  EXPECT_TRUE(std::regex_match(public_key, kKeyPattern));
  EXPECT_EQ(output.find(private_key), std::string::npos) << output;
  EXPECT_EQ(output.find("PrivateKey"), std::string::npos) << output;
  // The marker is the tool's own text, so finding it would show that the child's stderr was passed
  // on even if the key itself did not appear in one piece.
  EXPECT_EQ(output.find("stdin"), std::string::npos) << output;
}

// GLib 2.74 carves small objects (GVariant, GKeyFile, list nodes) out of
// slabs that stay reachable, so a leaked key file or reply is invisible to
// LeakSanitizer unless GSlice hands out plain malloc blocks. That choice is
// read when GLib loads, hence a second run of this program with G_SLICE set.
// It inherits the sanitizer options (and the suppressions file) of the test.
// A real leak of ours fails it: dropping the key file in SerializeProfile
// unreleased was caught this way.
TEST(SecretStoreLeakTest, KeyAndProfilePathsLeakNothing) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "leaks are looked for in the AddressSanitizer tree";
#else
  TempDir dir;
  // GLib is built without frame pointers; only the slow unwinder gives the
  // whole allocation stack that a suppression can match.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // Later options override earlier ones in the sanitizer's list, so these two win over inherited
  // values. When nothing was inherited, the text simply begins with a separator.
  const std::string asan_options =
      std::string(inherited ? inherited : "") + ":fast_unwind_on_malloc=0:malloc_context_size=40";
  // The child is this same program. The filter does not match SecretStoreLeakTest, so the child
  // does not start itself again.
  testing::SpawnedProcess child(
      std::filesystem::read_symlink("/proc/self/exe"),
      {"--gtest_filter=SecretStoreTest.*:BuildConfigurationTest.*:IsIpv4CidrTest.*"},
      testing::environmentWith({"G_SLICE=always-malloc", "ASAN_OPTIONS=" + asan_options}),
      dir / "stderr");
  const std::optional<int> status = child.waitForExit(std::chrono::seconds(120));
  const std::string errors = readTextFile(dir / "stderr");
  ASSERT_TRUE(status) << "the run did not end";
  // Compared with an empty text so that a failure prints the report itself; the exit status below
  // also catches failed tests and crashes.
  EXPECT_EQ(testing::sanitizerReport(errors), "");
  // WEXITSTATUS means something only after a normal exit, hence the order. A child ended by a
  // signal fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errors;
#endif
}

}  // namespace
}  // namespace tarnivex
