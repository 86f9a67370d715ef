// A notice that quotes a device the provider named quotes it cut, as the
// window shows every name: the notice's own words stay whole.
#include <gtest/gtest.h>

#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

class LongNameNoticeTest : public ControllerTest {};

TEST_F(LongNameNoticeTest, ReplacementNoticeQuotesTheNameCut) {
  std::string name;
  for (int i = 0; i < 100; ++i)
    name += "Móv";  // 300 characters
  StartSignedIn("");
  TunnelIs(VpnConnectionState::disconnected);
  api->Next("POST", "/devices", Fail(409, "DEVICE_LIMIT_REACHED"));
  api->Next("GET", "/devices",
            Ok(Json::array({RecordJson("d-a", "ACTIVE", "2024-05-01T09:00:00Z", name)})));
  ASSERT_TRUE(*Start(controller->toggleVpn()));
  ASSERT_EQ(controller->replacementCandidates().size(), 1u);

  api->Next("DELETE", "/devices/d-a", Offline());
  ASSERT_TRUE(*Start(controller->replaceDeviceAndConnect("d-a")));
  // 42 whole "Móv" and "M" make 127 characters.
  std::string cut;
  for (int i = 0; i < 42; ++i)
    cut += "Móv";
  EXPECT_EQ(controller->notice(),
            "No se pudo confirmar la retirada de «" + cut +
                "M\u2026». No se registró el "
                "dispositivo nuevo. Comprueba la conexión e inténtalo de nuevo más tarde.");
}

}  // namespace
}  // namespace tarnivex::client::ctltest
