// The operating-system services the daemon needs beyond the standard
// library, one small function each. platform_linux.cpp implements them for
// Linux (and other POSIX systems); platform_windows.cpp for Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace drovel::common::platform {

// "linux" or "windows": the platform this build runs on.
const char* Name();

// The user's home folder (the profile folder on Windows); nullopt when it
// cannot be found.
std::optional<std::string> HomeDir();
// The user's cache folder (the local application-data folder on Windows).
std::optional<std::string> CacheDir();
// The system's folder for temporary files: $TMPDIR, else /tmp on POSIX;
// GetTempPathW on Windows (the user's own, under the local application
// data, unless TMP or TEMP say otherwise). No trailing separator.
std::string TempDir();
// Whether the file or folder `path` itself (a link not followed) belongs to
// the user this process runs as: its owner uid on POSIX, its owner SID on
// Windows. False when it cannot be told.
bool OwnedByCurrentUser(const std::string& path);
// Makes the file `path` readable and writable by this user alone: mode
// 0600 on POSIX; on Windows an access list of one entry, full control for
// the user this process runs as, that inherits nothing from its folder.
Error RestrictToOwner(const std::string& path);
// The operating system's host name.
std::optional<std::string> HostName();
// The computer's own name as a device's name: on Windows the variable
// "COMPUTERNAME", which every process inherits; elsewhere the host name,
// since no variable carries it to a program that another one started (a
// shell's HOSTNAME stays in the shell). nullopt when it cannot be read.
std::optional<std::string> ComputerName();

// One address of a network interface.
struct InterfaceAddress {
  std::string ip;          // text form, IPv6 without brackets or zone
  int prefixLen = 0;       // network prefix length
  bool v6 = false;
  std::string broadcast;   // IPv4 broadcast address when the link has one
};

struct NetworkInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool broadcast = false;
  bool multicast = false;
  bool pointToPoint = false;
  std::string hardwareAddr;  // "aa:bb:cc:dd:ee:ff", empty when none
  int mtu = 0;
  std::vector<InterfaceAddress> addrs;
};

// The full path of a program that ships with the operating system
// (Windows: in the system folder, e.g. "netsh.exe"); nullopt where the
// system has no such folder. Never a search through PATH.
std::optional<std::string> SystemProgram(const std::string& name);

// Every network interface with its flags and addresses.
Result<std::vector<NetworkInterface>> Interfaces();

// Sets or clears the hidden attribute of a file. A no-op where hiding is a
// matter of the leading dot (POSIX).
Error SetHidden(const std::string& path, bool hidden);

// Opens `path` with the program the desktop associates with it. The path is
// handed over as one literal argument; no shell sees it.
Error OpenPath(const std::string& path);
// Shows `path` selected in the file manager (its folder where selecting is
// not available).
Error RevealPath(const std::string& path);

}  // namespace drovel::common::platform
