// What the plug-in tests share: the sandbox the whole program runs in (set up
// by main before any GLib call, since GLib caches HOME, the XDG folders and
// the bus addresses), a registrar standing in for the view, and calls made
// through the real messenger and channels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "method_channel.h"
#include "plugin_registry.h"
#include "support/private_keyring.h"

namespace tarnivex::engine::testing {

struct Sandbox {
  std::string root;
  // The fake web browser appends "<argument count> <first argument>" here,
  // one line per start.
  std::string opened_log;
  // Its desktop entry, the default for http and https.
  std::string browser_entry;
  std::string browser_entry_text;
};

// Valid while the tests run.
const Sandbox& TestSandbox();
tarnivex::testing::PrivateKeyring& TestKeyring();

// Sets the sandbox up, runs the tests and takes it down again. Called by
// main before anything touches GLib.
int RunTestsInSandbox();

// Stands in for the view: keeps what the plug-ins hand it in `plugins`.
class TestRegistrar : public PluginRegistrar {
 public:
  TestRegistrar(Messenger& messenger, std::vector<std::shared_ptr<void>>& plugins)
      : messenger_(messenger), plugins_(plugins) {}
  Messenger& messenger() override { return messenger_; }
  // A plug-in that needs the view does not belong in these tests.
  View& view() override;
  void AddPlugin(std::shared_ptr<void> plugin) override { plugins_.push_back(std::move(plugin)); }

 private:
  Messenger& messenger_;
  std::vector<std::shared_ptr<void>>& plugins_;
};

struct Answer {
  std::optional<MethodResponse> response;
  int count = 0;
};

// Sends the call from the client's side and returns at once; the answer
// lands in the result when the main context delivers it.
std::shared_ptr<Answer> InvokeLater(Messenger& messenger, const std::string& channel,
                                    const std::string& method, const Value& arguments);

// Sends the call and runs the main context until it is answered (at most
// ten seconds; a missing answer fails the test and comes back as the error
// "NO_ANSWER").
MethodResponse Invoke(Messenger& messenger, const std::string& channel, const std::string& method,
                      const Value& arguments);

// For failure messages.
std::string Describe(const MethodResponse& response);

}  // namespace tarnivex::engine::testing
