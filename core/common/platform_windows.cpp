/*
 * Answers the daemon's questions about its Windows host through Win32 calls and environment
 * variables. Callers pass and receive narrow strings; Widen and Narrow convert them at the edge of
 * the wide API. Nothing is kept between calls, so each function opens, uses and releases its own
 * handles, token and buffers. The order of those steps matters: error codes are saved before
 * cleanup can change them, and memory is freed only after the last pointer into it has been used.
 * OpenPath and RevealPath both end in ShellOpen.
 */
#ifdef _WIN32
// Windows implementation of the platform layer. Built only on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>
#include <objbase.h>
#include <aclapi.h>

#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/sys_windows.h"

namespace drovel::common::platform {
namespace {

using win::Narrow;
using win::Widen;

// Treats a variable set to nothing like a missing one, so callers do not receive an empty folder.
std::optional<std::string> EnvNonEmpty(const char* name) {
  auto v = os::GetEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}


// The path goes to the shell as one literal parameter; no command line is
// built from it.
Error ShellOpen(const wchar_t* verb, const std::wstring& file, const std::wstring& params) {
  // The shell's handlers may be COM objects; each call brings its own
  // apartment, as ShellExecuteEx asks.
  const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOASYNC makes the call finish its work before returning, which matters because the
  // apartment is closed right after it.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ShellExecuteExW(&info);
  // Read before CoUninitialize, which may change the thread's last error.
  const DWORD code = GetLastError();
  // Only a successful CoInitializeEx needs a matching close, and that includes S_FALSE, given when
  // the thread was already initialised. After a failure, such as a thread in another apartment
  // model, the shell call is still tried.
  if (SUCCEEDED(co)) CoUninitialize();
  if (!ok) return Error("shell execute: " + win::Win32Text(code), ErrorKind::kIO);
  return Error();
}

// explorer.exe by its full path in the Windows folder, never found
// through a search.
std::wstring ExplorerPath() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  // A value of MAX_PATH or more is the size needed, not a length written, so dir cannot be used
  // then.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\explorer.exe";
  return std::wstring(dir, n) + L"\\explorer.exe";
}

}  // namespace

const char* Name() { return "windows"; }

std::optional<std::string> HomeDir() { return EnvNonEmpty("USERPROFILE"); }

std::optional<std::string> CacheDir() { return EnvNonEmpty("LOCALAPPDATA"); }

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // On success n is the length without the terminator; a larger value is the size that would have
  // been needed.
  if (n == 0 || n > MAX_PATH + 1) return EnvNonEmpty("TEMP").value_or("C:\\Windows\\Temp");
  // The loop below keeps three characters so that the root "C:\" stays whole, while "C:\Temp\"
  // becomes "C:\Temp".
  std::string dir = Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

bool OwnedByCurrentUser(const std::string& path) {
  // The owner SID of the object itself (a reparse point is not followed)
  // against the user SID of this process's token.
  HANDLE h = CreateFileW(Widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On success owner points into sd, so sd may be freed only after the SIDs have been compared.
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return false;
  bool mine = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buf[256];
    DWORD len = 0;
    // The call writes a TOKEN_USER and the SID it points to into buf. A SID takes at most 68
    // bytes, so 256 are enough.
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
      mine = owner != nullptr && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return mine;
}

Error RestrictToOwner(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error("restrict " + path + ": " + win::Win32Text(GetLastError()), ErrorKind::kIO);
  }
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD len = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  // Saved here because CloseHandle may overwrite it.
  const DWORD token_err = GetLastError();
  CloseHandle(token);
  if (!got) return Error("restrict " + path + ": " + win::Win32Text(token_err), ErrorKind::kIO);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // This is a pointer into buf, not a copy, so buf has to outlast the SetEntriesInAclW call.
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  PACL acl = nullptr;
  // The null third argument means there is no old list to merge, so the new one holds this single
  // entry.
  if (DWORD rc = SetEntriesInAclW(1, &ea, nullptr, &acl); rc != ERROR_SUCCESS) {
    return Error("restrict " + path + ": " + win::Win32Text(rc), ErrorKind::kIO);
  }
  std::wstring w = Widen(path);
  // The PROTECTED flag shuts out entries inherited from the folder; with the DACL flag alone they
  // would be added beside the single entry.
  const DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return Error("restrict " + path + ": " + win::Win32Text(rc), ErrorKind::kIO);
  return Error();
}

std::optional<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return std::nullopt;
  return Narrow(buf);
}

std::optional<std::string> ComputerName() { return os::GetEnv("COMPUTERNAME"); }

std::optional<std::string> SystemProgram(const std::string& name) {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // Only the folder is looked up; whether the program exists in it is left for the caller to find
  // out.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return Narrow(std::wstring_view(dir, n)) + "\\" + name;
}

Result<std::vector<NetworkInterface>> Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // rc starts as an overflow so that the loop is entered. On overflow the API stores the needed
  // size in size and the next round grows buf to it; adapters can appear in between, so up to four
  // calls are made.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Error("GetAdaptersAddresses: error " + std::to_string(rc), ErrorKind::kIO);
  std::vector<NetworkInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetworkInterface ni;
    ni.name = Narrow(a->FriendlyName);
    // Either index is 0 when its protocol is not available on the adapter, so the IPv4 index
    // stands in for a missing IPv6 one.
    ni.index = static_cast<int>(a->Ipv6IfIndex != 0 ? a->Ipv6IfIndex : a->IfIndex);
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.running = ni.up;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    // The flag is inferred from the adapter type: PPP and tunnel links count as point-to-point
    // instead, so the two flags are not set together.
    ni.broadcast = !ni.loopback && a->IfType != IF_TYPE_PPP && a->IfType != IF_TYPE_TUNNEL;
    ni.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    ni.mtu = static_cast<int>(a->Mtu);
    if (a->PhysicalAddressLength == 6) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a->PhysicalAddress[0],
                    a->PhysicalAddress[1], a->PhysicalAddress[2], a->PhysicalAddress[3],
                    a->PhysicalAddress[4], a->PhysicalAddress[5]);
      ni.hardwareAddr = mac;
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      InterfaceAddress addr;
      char text[INET6_ADDRSTRLEN] = {};
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
        addr.v6 = true;
      } else {
        continue;
      }
      addr.ip = text;
      addr.prefixLen = u->OnLinkPrefixLength;
      // Prefixes 31 and 32 leave no room for a broadcast address.
      if (!addr.v6 && ni.broadcast && addr.prefixLen < 31) {
        ULONG ip = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
        ULONG mask = 0;
        ConvertLengthToIpv4Mask(addr.prefixLen, &mask);
        in_addr b{};
        b.s_addr = ip | ~mask;
        char btext[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &b, btext, sizeof btext);
        addr.broadcast = btext;
      }
      ni.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(ni));
  }
  return out;
}

Error SetHidden(const std::string& path, bool hidden) {
  if (int err = sysfs::SetHidden(path, hidden)) return SysError("set attributes", path, err);
  return Error();
}

Error OpenPath(const std::string& path) { return ShellOpen(L"open", Widen(path), L""); }

Error RevealPath(const std::string& path) {
  // A folder opens itself; anything else opens its folder with the item
  // selected ("/select," and the path). explorer splits its arguments on
  // quotes, which a Windows path cannot hold, so the quoted path stays one
  // argument.
  sysfs::Info info;
  // When Stat fails, the path counts as no folder and takes the select route: C:\a b\x.txt is
  // passed as /select,"C:\a b\x.txt".
  const bool dir = sysfs::Stat(path, info) == 0 && info.kind == sysfs::Kind::kDir;
  const std::wstring quoted = L"\"" + Widen(path) + L"\"";
  return ShellOpen(L"open", ExplorerPath(), dir ? quoted : L"/select," + quoted);
}

}  // namespace drovel::common::platform
#endif
