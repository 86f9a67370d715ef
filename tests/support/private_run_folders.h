// Folders under /run that are one per machine, made this process's own.
//
// wireguard-go (and the amneziawg-go the service runs in its place) keeps a
// device's control socket at /run/wireguard/<interface>.sock, and `wg` and
// `wg-quick` look for it there and nowhere else: two runs that bring up a
// device of the same name (every run's node is "wg-node", every `local`
// service's tunnel "tarnivex-local0") would reach each other's devices. A
// mount namespace of the run's own with an empty tmpfs on those folders
// keeps each run's sockets to itself, with the interface names unchanged,
// and the kernel drops the folders with the namespace, however the run ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnivex::testing {

// wireguard-go's and amneziawg-go's socket folders.
const std::vector<std::string>& wireGuardSocketFolders();

// Network namespace names (`ip netns`).
inline constexpr char kNetnsFolder[] = "/run/netns";

// The folder of `make run`'s lock (support/dev_stack.h).
inline constexpr char kDevRunLockFolder[] = "/run/tarnivex-devrun";

// Puts this process in a mount namespace of its own in which each of
// `folders` is an empty tmpfs; everything it starts afterwards inherits it.
// Mounts of the machine still show inside; nothing mounted inside shows
// outside, except under /run/netns when `shareNetns` is set: named network
// namespaces made inside (`ip netns add`) are then seen by the parent's
// namespace too, as `make run` needs for the commands it suggests. Must be
// called before the process starts a thread. Returns why it could not,
// empty on success.
std::string enterPrivateRunFolders(const std::vector<std::string>& folders, bool shareNetns);

// For a program that sets up network namespaces and WireGuard devices of
// fixed names (a benchmark's lab): wireGuardSocketFolders() and /run/netns
// become its own, as above. Does nothing (and says nothing) without root,
// where the lab cannot run anyway.
std::string enterPrivateLabFolders();

// The first of wireGuardSocketFolders() that is still the machine's in this
// process (no mount of its own), empty when each is private.
std::string machineWideWireGuardFolder();

// The topmost folder above `path` (a canonical path) that other users
// cannot pass through, in `closed`; empty when each one is open. False,
// with errno set and that folder in `closed`, when a folder on the way
// cannot be looked at.
bool topmostClosedFolderAbove(const std::filesystem::path& path, std::filesystem::path* closed);

// Lets every user reach `folder` (which must exist) in this process's mount
// namespace, leaving the disk as it is. A checkout may lie in a folder that
// other users cannot enter (root's home, a mode-0700 folder), while a run's
// unprivileged processes must reach their programs and folders in its build
// tree. The topmost folder above `folder` that others cannot enter is
// covered, in this namespace only, by an empty tmpfs that leads down to
// `folder` alone: `folder` itself is bound there from the disk, with its
// own permissions, and everything else below the covered folder (the
// sources, other build trees) is out of sight for every process here,
// root's included. Does nothing when each folder above is open. Refuses to
// cover anything unless this process's WireGuard folders are its own (see
// enterPrivateRunFolders), the mark of a mount namespace of its own.
// Returns why it could not, empty on success; `covered` gets the folder
// covered, empty when none was.
std::string openWayTo(const std::string& folder, std::string* covered);

}  // namespace tarnivex::testing
