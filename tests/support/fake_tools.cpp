/*
 * Installs bash scripts that play command-line tools under a test's root folder and reads back
 * what they recorded. Test and scripts talk through files in the state folder: the setters write
 * answers that a script reads when it runs, and the getters parse the logs and simulated links
 * afresh on every call. The constructor writes the scripts with the state path built in, then
 * calls reset(), which empties that folder, so answers must be set after construction and again
 * after a reset. The witness logs and the monitor pids lie beside the state folder and so outlive
 * reset().
 */
#include "support/fake_tools.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

// Common head of every fake: record the call, then honour a delay and a
// forced exit code for `key`.
// Builtins only on the common path: a fake should cost no more than the
// tool it stands in for, or it would skew timings of the code under test.
constexpr char kPrelude[] = R"SH(#!/bin/bash
# Test stand-in: records its argv and environment, answers from files.
state='@STATE@'
tool='@TOOL@'
shopt -s nullglob
line="$tool"
for a in "$@"; do line+=$'\t'"$a"; done
printf '%s\n' "$line" >> "$state/calls.log"
printf '%s\n' "$line" >> "$state/../witness/calls.log"
mapfile -d '' -t environment < /proc/$$/environ
printf '%s\n' "${environment[@]}" > "$state/env-$tool"
printf '%s\n' "${environment[@]}" >> "$state/../witness/environments.log"
echo $$ > "$state/pid-$tool"
answer() {  # key
  local value
  if [[ -f "$state/delay-$1" ]]; then read -r value < "$state/delay-$1"; /usr/bin/sleep "$value"; fi
  if [[ -f "$state/rc-$1" ]]; then read -r value < "$state/rc-$1"; exit "$value"; fi
}
)SH";

// Logs each run with its process id and the bus name it was asked about.
// Answers set for a uid ("pkcheck-uid-<uid>") go to callers of that uid,
// which it asks the bus for, as polkit does; they come before the answers
// for everyone.
constexpr char kPkcheck[] = R"SH(printf '%s\t%s\n' "$$" "$4" >> "$state/pkcheck-runs"
per_uid=("$state"/delay-pkcheck-uid-* "$state"/rc-pkcheck-uid-*)
if (( ${#per_uid[@]} )); then
  reply="$(/usr/bin/dbus-send --system --print-reply=literal --reply-timeout=10000 \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixUser "string:$4")" || exit 3
  answer "pkcheck-uid-${reply##* }"
fi
answer pkcheck
exit 0
)SH";

// Keeps the per-link settings as systemd-resolved would: set by dns and
// domain, dropped by revert (and with the link itself, see awg-quick).
constexpr char kResolvectl[] = R"SH(answer "resolvectl-$1"
case "$1" in
  dns|domain) printf '%s\n' "$*" >> "$state/resolved/$2" ;;
  revert) /usr/bin/rm -f "$state/resolved/$2" ;;
esac
exit 0
)SH";

// The profile and its mode are copied before the answer, so a run forced to fail still shows what
// it was given. The link changes only after the answer: a forced exit code on "up" leaves no
// interface, and on "down" it leaves the link and its DNS settings in place. The interface is
// named after the file: /x/tun5.conf gives tun5.
constexpr char kAwgQuick[] = R"SH(op="$1"
conf="$2"
iface="$(/usr/bin/basename "$conf" .conf)"
if [[ "$op" == up ]]; then
  /usr/bin/cat "$conf" > "$state/awg-profile" 2>/dev/null
  /usr/bin/stat -c %a "$conf" > "$state/awg-profile-mode" 2>/dev/null
fi
answer "awg-quick-$op"
case "$op" in
  up) echo default-route > "$state/links/$iface" ;;
  down) /usr/bin/rm -f "$state/links/$iface" "$state/resolved/$iface" ;;
  *) exit 2 ;;
esac
exit 0
)SH";

// Accepts exactly the two scripts the service sends: a table set afresh or
// removed, both starting by "add" and "delete" of that table.
constexpr char kNft[] =
    R"SH(re='^add table ip6 ([a-z_]+); delete table ip6 ([a-z_]+)(; table ip6 ([a-z_]+) \{ .* \})?$'
if [[ $# -ne 1 || ! "$1" =~ $re || "${BASH_REMATCH[1]}" != "${BASH_REMATCH[2]}" ]]; then
  echo "fake nft: unexpected arguments: $*" >&2
  exit 2
fi
table="${BASH_REMATCH[1]}"
if [[ -n "${BASH_REMATCH[3]}" ]]; then
  [[ "${BASH_REMATCH[4]}" == "$table" ]] || exit 2
  answer nft-block
  printf '%s\n' "$1" > "$state/nft/$table"
else
  answer nft-unblock
  /usr/bin/rm -f "$state/nft/$table"
fi
exit 0
)SH";

// Keys are the real tool's (the desktop's tests make a device identity with
// it); the firewall mark is the fake's, of the fake interfaces.
constexpr char kAwg[] = R"SH(if [[ "$1" == genkey || "$1" == pubkey ]]; then
  exec /usr/bin/wg "$@"
fi
if [[ $# -eq 3 && "$1" == show && "$3" == fwmark ]]; then
  answer awg-show
  if [[ ! -f "$state/links/$2" ]]; then
    echo "Unable to access interface: No such device" >&2
    exit 1
  fi
  if [[ -f "$state/awg-fwmark" ]]; then /usr/bin/cat "$state/awg-fwmark"; else echo 0xca6c; fi
  exit 0
fi
echo "fake awg: unexpected arguments: $*" >&2
exit 2
)SH";

// show() exits by itself, with 0 even when the test set no text, so a branch that ends in it never
// reaches the error at the bottom. Simulated links come first in a listing, the test's own text
// after them. The monitor logs its pid before the answer, so runs forced to fail count too; exec
// then keeps that pid for tail. The file is created first so that tail has something to follow,
// and "-n +1" also prints lines added before the start.
constexpr char kIp[] =
    R"SH(show() { [[ -f "$state/ip-$1" ]] && /usr/bin/cat "$state/ip-$1"; exit 0; }
case "$*" in
  "link show dev "*)
    answer ip-link-show-dev
    [[ -n "$4" && -f "$state/links/$4" ]] && exit 0
    echo "Device \"$4\" does not exist." >&2
    exit 1 ;;
  "-d -o link show")
    answer ip-links
    echo '1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000\    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00 promiscuity 0 minmtu 0 maxmtu 0 addrgenmode eui64 numtxqueues 1 numrxqueues 1 gso_max_size 65536 gso_max_segs 65535'
    n=10
    for link in "$state"/links/*; do
      name="${link##*/}"
      echo "$n: $name: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN mode DEFAULT group default qlen 500\    link/none  promiscuity 0 minmtu 68 maxmtu 65535 \    tun type tun pi off vnet_hdr off multi_queue off addrgenmode random numtxqueues 1 numrxqueues 1"
      n=$((n + 1))
    done
    show links ;;
  "-o address show dev "*) answer "ip-address-$5"; show "addr-$5" ;;
  "-4 -o route show table all")
    answer ip-route4
    for link in "$state"/links/*; do
      if [[ "$(< "$link")" == default-route ]]; then
        echo "default dev ${link##*/} table 51820 scope link "
      fi
    done
    show route4 ;;
  "-6 -o route show table all") answer ip-route6; show route6 ;;
  "monitor route")
    echo $$ >> "$state/../monitor-pids"
    answer ip-monitor
    : >> "$state/ip-monitor"
    exec /usr/bin/tail -n +1 -F "$state/ip-monitor" 2>/dev/null ;;
esac
echo "fake ip: unexpected arguments: $*" >&2
exit 2
)SH";

// The state path lands between single quotes in the script, so it must not contain one. The body
// is appended after the replacements and is therefore taken literally.
std::string script(const std::string& state, const std::string& tool, const char* body) {
  std::string text = kPrelude;
  for (const auto& [placeholder, value] :
       {std::pair{"@STATE@", state}, std::pair{"@TOOL@", tool}}) {
    // Replaces the first occurrence only. If the prelude lost a placeholder, find would give npos
    // and replace would throw std::out_of_range, so no script is written without its state path.
    text.replace(text.find(placeholder), std::string(placeholder).size(), value);
  }
  return text + body;
}

// Empty parts in the middle are kept, but a separator at the very end adds none: "a\n\nb\n" gives
// "a", "" and "b", and an empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

namespace {

// Test sandboxes live in build trees and temporary folders, never here.
bool IsSystemFolder(const std::string& path) {
  // An empty root counts as a system folder because the paths built from it, such as "" +
  // "/bin/ip", would start at the real root.
  if (path.empty() || path == "/") {
    return true;
  }
  for (const char* top : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot"}) {
    const std::string prefix(top);
    // The added slash keeps the match to whole folder names: "/usr/local/x" is refused, while
    // "/usrdata" is not.
    if (path == prefix || path.rfind(prefix + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

FakeTools::FakeTools(std::string root) : root_(std::move(root)) {
  // Checked before the first write, so a refused root is left untouched.
  if (IsSystemFolder(root_)) {
    throw std::runtime_error("refusing to install the stand-in tools under " + root_ +
                             ": it is a system folder, not a test sandbox");
  }
  const std::string state = stateDir();
  writeTextFile(pkcheck(), script(state, "pkcheck", kPkcheck), 0755);
  writeTextFile(ip(), script(state, "ip", kIp), 0755);
  writeTextFile(resolvectl(), script(state, "resolvectl", kResolvectl), 0755);
  writeTextFile(nft(), script(state, "nft", kNft), 0755);
  // All four environments share one state folder and the same tool names, so the call log does not
  // tell which environment's awg-quick or awg ran.
  for (const char* env : {"local", "pilot", "production", "staging"}) {
    writeTextFile(awgQuick(env), script(state, "awg-quick", kAwgQuick), 0755);
    writeTextFile(toolsRoot() + "/" + env + "/bin/awg", script(state, "awg", kAwg), 0755);
    writeTextFile(toolsRoot() + "/" + env + "/bin/amneziawg-go",
                  "#!/bin/sh\n# Test stand-in; never run by the fakes.\nexit 1\n", 0755);
  }
  // Emptied here and not in reset(): constructing again on the same root starts these records
  // over, a reset keeps them.
  writeTextFile(root_ + "/monitor-pids", "");
  writeTextFile(root_ + "/witness/calls.log", "");
  writeTextFile(root_ + "/witness/environments.log", "");
  reset();
}

// These are the pids of the tail processes the monitor scripts turned into. An id stays listed
// after its process has ended.
std::vector<int> FakeTools::monitorPids() const {
  std::vector<int> pids;
  for (const auto& line : split(readTextFile(root_ + "/monitor-pids"), '\n')) {
    if (!line.empty()) {
      pids.push_back(std::stoi(line));
    }
  }
  return pids;
}

// Only builds the path; for a name other than the four the constructor installs, nothing is there.
std::string FakeTools::awgQuick(const std::string& env) const {
  return toolsRoot() + "/" + env + "/bin/awg-quick";
}

// Removing the whole folder is what drops the exit codes, delays and listings, as each is a file
// in it. A monitor already running is not ended.
void FakeTools::reset() {
  removeTree(stateDir());
  writeTextFile(stateDir() + "/calls.log", "");
  // The scripts redirect into these three folders, and a shell redirection does not create a
  // missing folder.
  std::filesystem::create_directories(stateDir() + "/links");
  std::filesystem::create_directories(stateDir() + "/resolved");
  std::filesystem::create_directories(stateDir() + "/nft");
}

// True once either "dns" or "domain" succeeded for the interface, until "revert" or awg-quick
// "down" deletes the file.
bool FakeTools::hasDnsSettings(const std::string& iface) const {
  return fileExists(stateDir() + "/resolved/" + iface);
}

// Printed exactly as given, so the text must bring its own newline if one is wanted.
void FakeTools::setFirewallMarkOutput(const std::string& text) {
  writeTextFile(stateDir() + "/awg-fwmark", text);
}

// The script's text comes back with the newline that the fake's printf added, which an exact
// comparison must allow for.
std::string FakeTools::ipv6Block(const std::string& table) const {
  const std::string path = stateDir() + "/nft/" + table;
  return fileExists(path) ? readTextFile(path) : std::string();
}

void FakeTools::addIpv6Block(const std::string& table) {
  // The text must not be empty, since hasIpv6Block() takes an empty one to mean that there is no
  // table.
  writeTextFile(stateDir() + "/nft/" + table, "table set before the test\n");
}

std::string FakeTools::everythingSeen() const {
  return readTextFile(root_ + "/witness/calls.log") +
         readTextFile(root_ + "/witness/environments.log");
}

// The script exits as soon as it finds this file, before its usual effect, and a code of 0 does so
// too: "awg-quick-up" set to 0 reports success but adds no interface. The code stays in force for
// later runs until it is overwritten or reset.
void FakeTools::setExitCode(const std::string& key, int code) {
  writeTextFile(stateDir() + "/rc-" + key, std::to_string(code));
}

// Written as a decimal, 0.25 as "0.250000", which sleep accepts. The wait comes before the exit
// code is looked up, so a code set meanwhile still counts.
void FakeTools::setDelaySeconds(const std::string& key, double seconds) {
  writeTextFile(stateDir() + "/delay-" + key, std::to_string(seconds));
}

void FakeTools::setIpOutput(const std::string& name, const std::string& text) {
  writeTextFile(stateDir() + "/ip-" + name, text);
}

// Reads the old text and writes it back with the addition; a missing file counts as empty, so no
// setIpOutput() is needed first.
void FakeTools::appendIpOutput(const std::string& name, const std::string& text) {
  const std::string path = stateDir() + "/ip-" + name;
  writeTextFile(path, (fileExists(path) ? readTextFile(path) : "") + text);
}

// The file's content is what the IPv4 route listing compares. awg-quick writes the same word with
// a newline, which the shell's substitution strips, so both match.
void FakeTools::addOtherVpnWithDefaultRoute(const std::string& name) {
  writeTextFile(stateDir() + "/links/" + name, "default-route");
}

// The empty content makes the link exist and be listed, but without a default route.
void FakeTools::addInterface(const std::string& name) {
  writeTextFile(stateDir() + "/links/" + name, "");
}

// Removes the link alone; DNS settings recorded for it stay, unlike after awg-quick "down".
void FakeTools::removeInterface(const std::string& name) {
  removeTree(stateDir() + "/links/" + name);
}

bool FakeTools::hasInterface(const std::string& name) const {
  return fileExists(stateDir() + "/links/" + name);
}

std::vector<std::vector<std::string>> FakeTools::calls() const {
  std::vector<std::vector<std::string>> result;
  for (const auto& line : split(readTextFile(stateDir() + "/calls.log"), '\n')) {
    // Skipping empty lines guarantees each call at least one element, which callsOf() needs for
    // front().
    if (!line.empty()) {
      result.push_back(split(line, '\t'));
    }
  }
  return result;
}

// Compares the whole name, so "awg" does not pick up "awg-quick". A run without arguments still
// gives an entry, an empty one, so the size of the result is the number of runs.
std::vector<std::vector<std::string>> FakeTools::callsOf(const std::string& tool) const {
  std::vector<std::vector<std::string>> result;
  for (auto& call : calls()) {
    if (call.front() == tool) {
      result.emplace_back(call.begin() + 1, call.end());
    }
  }
  return result;
}

std::vector<FakeTools::PkcheckRun> FakeTools::pkcheckRuns() const {
  std::vector<PkcheckRun> runs;
  const std::string path = stateDir() + "/pkcheck-runs";
  // The file appears with the first pkcheck run after a reset, so its absence means no runs.
  for (const auto& line : split(fileExists(path) ? readTextFile(path) : "", '\n')) {
    const auto fields = split(line, '\t');
    // A run without a fourth argument logs "4242\t", which splits into one field and is left out;
    // "4242\t:1.7" gives pid 4242 and caller ":1.7".
    if (fields.size() == 2) {
      runs.push_back({std::stoi(fields[0]), fields[1]});
    }
  }
  return runs;
}

// Each run overwrites the file, hence the last one's environment. A value containing a newline is
// spread over several entries.
std::vector<std::string> FakeTools::environmentOf(const std::string& tool) const {
  return split(readTextFile(stateDir() + "/env-" + tool), '\n');
}

std::string FakeTools::profileSeenByAwgQuick() const {
  return readTextFile(stateDir() + "/awg-profile");
}

int FakeTools::profileModeSeenByAwgQuick() const {
  const std::string text = readTextFile(stateDir() + "/awg-profile-mode");
  // stat prints the mode in octal digits, so "600" is read in base 8 and equals 0600 (384). The
  // redirection creates the file even when stat fails, and that empty file gives -1.
  return text.empty() ? -1 : std::stoi(text, nullptr, 8);
}

}  // namespace tarnivex::testing
