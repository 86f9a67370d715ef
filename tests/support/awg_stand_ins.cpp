#include "support/awg_stand_ins.h"

#include "support/temp_dir.h"

namespace tarnivex::testing {

void installTunnelStandIns(const FakeTools& tools, const std::string& environment) {
  std::string shim = kAwgQuickShim;
  // The 7 is the length of the placeholder, which the script holds once.
  shim.replace(shim.find("@STATE@"), 7, tools.stateDir());
  const std::string bin = tools.toolsRoot() + "/" + environment + "/bin";
  writeTextFile(bin + "/awg-quick", shim, 0755);
  writeTextFile(bin + "/amneziawg-go", kAmneziawgGo, 0755);
  writeTextFile(bin + "/awg", kAwg, 0755);
}

}  // namespace tarnivex::testing
