// Another account signing in on this computer forgets the device (and key)
// of the one before; the provider still counts that device and keeps its
// peer. It is noted, and revoked when its account signs in here again, so
// that a customer who must register again leaves nothing live behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

const std::string kLeftDevicesKey = StoreKey(SessionStore::kLeftDevicesKey);

class LeftDeviceTest : public ControllerTest {
 protected:
  // This computer bound to acc-a, whose device d-a it holds; nobody signed
  // in.
  void StartOnComputerOfA() {
    storage->items[kBoundAccountKey] = "acc-a";
    storage->items[kDeviceIdKey] = "d-a";
    api->Always("GET", "/access", Ok(AccessGranted()));
    api->Always("DELETE", "/devices/d-a", Empty());
    Build();
    Start(controller->initialize());
  }

  void SignIn(const std::string& account) {
    api->Next("POST", "/auth/login", Ok(SessionJson("at-" + account, "rt-" + account)));
    api->Next("GET", "/auth/me", Ok(AccountJson(account)));
    Start(controller->authenticate(account, "pw", ""));
    ASSERT_TRUE(controller->isSignedIn());
  }

  void SignOut() {
    api->Next("POST", "/auth/logout", Empty());
    Start(controller->logout());
  }

  Json Left() { return Json::parse(storage->items[kLeftDevicesKey]); }
};

TEST_F(LeftDeviceTest, AccountThatComesBackRetiresTheDeviceItLeftHere) {
  StartOnComputerOfA();
  SignIn("acc-b");
  EXPECT_EQ(host->Count("clearIdentity"), 1u);
  EXPECT_EQ(Left(), Json({{"acc-a", "d-a"}}));
  EXPECT_EQ(api->Count("DELETE", "/devices/d-a"), 0u) << "acc-b may not touch acc-a's devices";

  SignOut();
  SignIn("acc-a");
  ASSERT_EQ(api->Count("DELETE", "/devices/d-a"), 1u);
  EXPECT_EQ(api->CallsTo("DELETE", "/devices/d-a")[0].bearer, "at-acc-a");
  EXPECT_EQ(Left(), Json::object());
  EXPECT_EQ(controller->deviceState(), "NONE") << "a new registration is next";
}

TEST_F(LeftDeviceTest, RetirementThatFailsIsTriedAgainAtTheNextSignIn) {
  StartOnComputerOfA();
  SignIn("acc-b");
  SignOut();
  api->Next("DELETE", "/devices/d-a", Offline());
  SignIn("acc-a");
  EXPECT_EQ(controller->notice(), std::nullopt) << "signing in does not depend on it";
  EXPECT_EQ(Left(), Json({{"acc-a", "d-a"}}));

  SignOut();
  api->Next("DELETE", "/devices/d-a", Fail(404, "DEVICE_NOT_FOUND"));
  SignIn("acc-a");
  EXPECT_EQ(api->Count("DELETE", "/devices/d-a"), 2u);
  EXPECT_EQ(Left(), Json::object()) << "a device the provider no longer knows is retired";
}

TEST_F(LeftDeviceTest, NotesStayFewAndAGarbledItemIsReplaced) {
  storage->items[kLeftDevicesKey] = "not json";
  StartOnComputerOfA();
  SignIn("acc-b");
  EXPECT_EQ(Left(), Json({{"acc-a", "d-a"}}));

  Json many = Json::object();
  for (int i = 0; i < 8; ++i)
    many["acc-" + std::to_string(i)] = "d-" + std::to_string(i);
  storage->items[kLeftDevicesKey] = many.dump();
  storage->items[kDeviceIdKey] = "d-b";
  SignOut();
  SignIn("acc-c");
  const Json left = Left();
  EXPECT_EQ(left.size(), 8u);
  EXPECT_FALSE(left.contains("acc-0")) << "the oldest note goes first";
  EXPECT_EQ(left["acc-b"], "d-b");
}

}  // namespace
}  // namespace tarnivex::client::ctltest
