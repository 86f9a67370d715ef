// Devices moving through their states on millisecond delays, and what the
// node is asked on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "provider_fixture.h"
#include "support/main_loop_wait.h"

namespace tarnivex::devstack::testing {
namespace {

using NodeCall = RecordingNode::Call;
using std::chrono::milliseconds;
using tarnivex::testing::RunFor;
using tarnivex::testing::RunUntil;

// Runs the provider on delays of 30 and 40 milliseconds. Devices move on while the main loop runs,
// so tests drive them with RunUntil or RunFor, and checks placed directly after a request see the
// state that request left behind.
class DeviceLifecycle : public ProviderTest {
 protected:
  void SetUp() override { Start(QuickSettings()); }

  // Every state the device shows, read after each main-loop iteration until
  // it reads `last`.
  std::vector<std::string> StatesUntil(const std::string& token, const std::string& id,
                                       const std::string& last) {
    // The state is read once before the loop runs, so a starting PENDING is recorded even if the
    // first iteration moves past it. It also keeps seen non-empty, which back() needs.
    std::vector<std::string> seen = {StateOf(token, id)};
    RunUntil([&] {
      const std::string state = StateOf(token, id);
      // Only changes are recorded: readings of PENDING, PENDING, PROVISIONING become two entries.
      if (state != seen.back()) {
        seen.push_back(state);
      }
      return state == last;
    });
    // Whether the wait succeeded is not reported separately. Callers compare the whole list or its
    // back() with the state they waited for.
    return seen;
  }

  // Returns the raw response, unlike RegisterDevice, which expects a 2xx answer. Tests use it
  // where a 409 is the expected result.
  Response PostDevice(const std::string& token, const std::string& key) {
    return Call("POST", "/v1/devices", Json{{"name", "Portátil"}, {"publicKey", key}}.dump(),
                token);
  }
};

// Registration only records the device. The node is asked for a peer later, from the main loop,
// which is why its call list is still empty right after the POST.
TEST_F(DeviceLifecycle, NewDeviceWalksToActiveAndItsKeyBecomesAPeer) {
  const std::string token = SignIn("demo").accessToken;
  const std::string id = RegisterDevice(token, TestKey(7));
  EXPECT_TRUE(node_.calls.empty());

  EXPECT_EQ(StatesUntil(token, id, "ACTIVE"),
            (std::vector<std::string>{"PENDING", "PROVISIONING", "ACTIVE"}));
  // demo_lleno's two devices hold 10.66.0.2 and .3.
  EXPECT_EQ(node_.calls, (std::vector<NodeCall>{{"add", TestKey(7), "10.66.0.4/32"}}));
  // The address shown to the client must be the one the node was given, or the tunnel would not
  // route.
  const Json status = CallJson("GET", "/v1/devices/" + id, "", token);
  EXPECT_EQ(status.at("tunnel").at("address"), "10.66.0.4/32");
}

// The limit of 1 gives the test its force: the second registration can only succeed if the FAILED
// device does not count against the limit.
TEST_F(DeviceLifecycle, RefusedPeerFailsTheDeviceAndTheSameKeySupersedesIt) {
  const std::string token = SignIn("demo").accessToken;
  ASSERT_EQ(Control("/control/device-limit", Json{{"username", "demo"}, {"limit", 1}}).status, 200);
  node_.refuseAdds = true;
  const std::string failed = RegisterDevice(token, TestKey(8));
  EXPECT_EQ(StatesUntil(token, failed, "FAILED").back(), "FAILED");

  // The client keeps its key after FAILED and registers it again: the
  // failed device makes room instead of filling the only slot.
  node_.refuseAdds = false;
  const std::string again = RegisterDevice(token, TestKey(8));
  ASSERT_FALSE(again.empty());
  // Registering the same key again makes a new device with its own id, and the old one reads
  // REVOKED at once, without any run of the main loop.
  EXPECT_NE(again, failed);
  EXPECT_EQ(StateOf(token, failed), "REVOKED");
  EXPECT_EQ(StatesUntil(token, again, "ACTIVE").back(), "ACTIVE");
  // A refused add left no peer to remove.
  EXPECT_EQ(node_.calls, (std::vector<NodeCall>{{"add", TestKey(8), "10.66.0.4/32"},
                                                {"add", TestKey(8), "10.66.0.4/32"}}));

  // The superseded device stays in the list, ahead of its successor. Of the two entries only the
  // ACTIVE one counts, and it fills the limit of 1, so another key is refused with 409.
  const Json list = CallJson("GET", "/v1/devices", "", token);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("state"), "REVOKED");
  EXPECT_EQ(list[1].at("state"), "ACTIVE");
  EXPECT_EQ(PostDevice(token, TestKey(9)).status, 409);
}

// Superseding moves an ACTIVE device straight to REVOKED, without the REVOKING phase that a DELETE
// goes through. The node sees the removal before the new add, which matters because both calls
// carry the same key: in the other order the removal would take off the new peer.
TEST_F(DeviceLifecycle, SupersedingAnActiveDeviceTakesItsPeerOff) {
  const std::string token = SignIn("demo").accessToken;
  const std::string first = RegisterDevice(token, TestKey(7));
  ASSERT_EQ(StatesUntil(token, first, "ACTIVE").back(), "ACTIVE");
  const std::string second = RegisterDevice(token, TestKey(7));
  EXPECT_EQ(StateOf(token, first), "REVOKED");
  ASSERT_EQ(StatesUntil(token, second, "ACTIVE").back(), "ACTIVE");
  // The address went back to the pool and came out again.
  EXPECT_EQ(node_.calls, (std::vector<NodeCall>{{"add", TestKey(7), "10.66.0.4/32"},
                                                {"remove", TestKey(7), ""},
                                                {"add", TestKey(7), "10.66.0.4/32"}}));
}

// Follows one slot through a revocation. With a limit of 1, a second key gets 409 while the first
// device is ACTIVE and while it is REVOKING, and 201 only after it reads REVOKED.
TEST_F(DeviceLifecycle, RevokedDeviceLeavesTheNodeAndTheLimitAndReadsRevokedForGood) {
  const std::string token = SignIn("demo").accessToken;
  ASSERT_EQ(Control("/control/device-limit", Json{{"username", "demo"}, {"limit", 1}}).status, 200);
  const std::string id = RegisterDevice(token, TestKey(7));
  ASSERT_EQ(StatesUntil(token, id, "ACTIVE").back(), "ACTIVE");
  EXPECT_EQ(PostDevice(token, TestKey(9)).status, 409);

  // The DELETE is answered before the node has been asked, so 204 means the revocation was
  // accepted, not that it is finished.
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + id, "", token).status, 204);
  EXPECT_EQ(StateOf(token, id), "REVOKING");
  // REVOKING still holds its slot: the node has not confirmed yet.
  EXPECT_EQ(PostDevice(token, TestKey(9)).status, 409);

  EXPECT_EQ(StatesUntil(token, id, "REVOKED").back(), "REVOKED");
  EXPECT_EQ(node_.calls.back(), (NodeCall{"remove", TestKey(7), ""}));
  // Asked again, and again revoked: never 404, or the client never forgets it.
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + id, "", token).status, 204);
  // 60 milliseconds cover two revoke delays of 30, enough for a second revocation to show if the
  // repeated DELETE had started one. The call count below stays at 2: one add and one remove.
  RunFor(milliseconds(60));
  EXPECT_EQ(StateOf(token, id), "REVOKED");
  // A revoked device still answers its session binding with 200.
  EXPECT_EQ(Call("POST", "/v1/devices/" + id + "/session-binding", "{}", token).status, 200);
  EXPECT_EQ(node_.calls.size(), 2u);
  EXPECT_EQ(PostDevice(token, TestKey(9)).status, 201);
}

// Takes the node down with one device of each kind in hand: an ACTIVE one about to be revoked and
// one not yet provisioned. The two end differently, since provisioning gives up with FAILED while
// revocation waits for as long as it takes.
TEST_F(DeviceLifecycle, NodeThatIsDownHoldsRevocationAndFailsProvisioning) {
  const std::string token = SignIn("demo").accessToken;
  const std::string active = RegisterDevice(token, TestKey(7));
  ASSERT_EQ(StatesUntil(token, active, "ACTIVE").back(), "ACTIVE");
  // The main loop does not run between this registration and the node going down, so the device
  // cannot have become a peer yet.
  const std::string provisioning = RegisterDevice(token, TestKey(8));

  ASSERT_EQ(Control("/control/node", Json{{"state", "down"}}).status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + active, "", token).status, 204);
  EXPECT_EQ(StatesUntil(token, provisioning, "FAILED").back(), "FAILED");
  // Several revoke delays pass: the node cannot confirm, so no REVOKED.
  RunFor(milliseconds(150));
  EXPECT_EQ(StateOf(token, active), "REVOKING");
  // The one call is the add of the first key. While the node is down the provider records a
  // failure or waits without calling it, so neither the second add nor the removal appears.
  EXPECT_EQ(node_.calls.size(), 1u);

  // The pending revocation finishes by itself once the node is up, without another DELETE.
  ASSERT_EQ(Control("/control/node", Json{{"state", "up"}}).status, 200);
  EXPECT_EQ(StatesUntil(token, active, "REVOKED").back(), "REVOKED");
  EXPECT_EQ(node_.calls.back(), (NodeCall{"remove", TestKey(7), ""}));
}

// Here the node is up but refuses the removal, and the provider has to keep trying. Reading
// REVOKED any earlier would claim that a peer still on the node was gone.
TEST_F(DeviceLifecycle, RefusedRemovalKeepsTheDeviceRevokingUntilTheNodeTakesIt) {
  const std::string token = SignIn("demo").accessToken;
  const std::string id = RegisterDevice(token, TestKey(7));
  ASSERT_EQ(StatesUntil(token, id, "ACTIVE").back(), "ACTIVE");
  node_.refuseRemoves = true;
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + id, "", token).status, 204);
  // The first call is the add and the next ones are refused removals, so three calls prove at
  // least one retry.
  ASSERT_TRUE(RunUntil([&] { return node_.calls.size() >= 3; }));
  EXPECT_EQ(StateOf(token, id), "REVOKING");
  node_.refuseRemoves = false;
  EXPECT_EQ(StatesUntil(token, id, "REVOKED").back(), "REVOKED");
}

// The control surface can pick the device by account or by id. Failing an ACTIVE device removes
// its peer within the same request, so both the state and the node call are checked without
// running the main loop.
TEST_F(DeviceLifecycle, ControlFailsADeviceAndTakesItsPeerOff) {
  const std::string token = SignIn("demo").accessToken;
  const std::string id = RegisterDevice(token, TestKey(7));
  ASSERT_EQ(StatesUntil(token, id, "ACTIVE").back(), "ACTIVE");
  EXPECT_EQ(Control("/control/fail-device", Json{{"username", "demo"}}).status, 200);
  EXPECT_EQ(StateOf(token, id), "FAILED");
  EXPECT_EQ(node_.calls.back(), (NodeCall{"remove", TestKey(7), ""}));

  // One in provisioning fails where it stands and never reaches the node.
  const std::string pending = RegisterDevice(token, TestKey(8));
  EXPECT_EQ(Control("/control/fail-device", Json{{"deviceId", pending}}).status, 200);
  // 80 milliseconds are twice the provisioning delay of 40, so a timer left running would have
  // added the peer by now. The two calls counted below both belong to the first key.
  RunFor(milliseconds(80));
  EXPECT_EQ(StateOf(token, pending), "FAILED");
  EXPECT_EQ(node_.calls.size(), 2u);

  // After the DELETE the device can no longer be failed and the control request gets 409, which
  // keeps it apart from the 404 for an id that does not exist.
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + id, "", token).status, 204);
  EXPECT_EQ(Control("/control/fail-device", Json{{"deviceId", id}}).status, 409);
  EXPECT_EQ(Control("/control/fail-device", Json{{"deviceId", "nope"}}).status, 404);
}

// The status tells the two kinds of waiting apart: 204 for a new account whose access arrives
// after the 30-millisecond delay, and 403 for demo_espera, which gets it here through a grant.
TEST_F(DeviceLifecycle, NewAccountGetsAccessAfterTheDelayOrWhenGranted) {
  RegisterAccount("nuevo_cliente");
  const std::string token = SignIn("nuevo_cliente").accessToken;
  EXPECT_EQ(Call("GET", "/v1/access", "", token).status, 204);
  ASSERT_TRUE(RunUntil([&] { return Call("GET", "/v1/access", "", token).status == 200; }));

  // The grant takes effect on the token already issued, so the account needs no new sign-in.
  const std::string waiting = SignIn("demo_espera").accessToken;
  EXPECT_EQ(Call("GET", "/v1/access", "", waiting).status, 403);
  EXPECT_EQ(Control("/control/grant-access", Json{{"username", "demo_espera"}}).status, 200);
  EXPECT_EQ(Call("GET", "/v1/access", "", waiting).status, 200);
  EXPECT_EQ(RegisterDevice(waiting, TestKey(3)).empty(), false);
}

}  // namespace
}  // namespace tarnivex::devstack::testing
