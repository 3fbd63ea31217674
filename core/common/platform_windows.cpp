#ifdef _WIN32
// Windows implementation of the platform layer. Built only on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/paths.h"
#include "common/platform.h"

namespace drovel::common::platform {
namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::optional<std::string> EnvW(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return Narrow(v);
}

Error LastError(const std::string& op) {
  return Error(op + ": windows error " + std::to_string(GetLastError()), ErrorKind::kIO);
}

// The path goes to the shell as one literal parameter; no command line is
// built from it.
Error ShellOpen(const wchar_t* verb, const std::wstring& file, const std::wstring& params) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return LastError("shell execute");
  return Error();
}

}  // namespace

const char* Name() { return "windows"; }

std::optional<std::string> HomeDir() { return EnvW(L"USERPROFILE"); }

std::optional<std::string> CacheDir() { return EnvW(L"LOCALAPPDATA"); }

std::optional<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return std::nullopt;
  return Narrow(buf);
}

Result<std::vector<NetworkInterface>> Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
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
    ni.index = static_cast<int>(a->Ipv6IfIndex != 0 ? a->Ipv6IfIndex : a->IfIndex);
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.running = ni.up;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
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
  const std::wstring w = Widen(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError("get attributes " + path);
  const DWORD next = hidden ? (attrs | FILE_ATTRIBUTE_HIDDEN) : (attrs & ~FILE_ATTRIBUTE_HIDDEN);
  if (next != attrs && !SetFileAttributesW(w.c_str(), next)) return LastError("set attributes " + path);
  return Error();
}

Error OpenPath(const std::string& path) { return ShellOpen(L"open", Widen(path), L""); }

Error RevealPath(const std::string& path) {
  // explorer takes "/select," and the quoted path as its parameters; quotes
  // cannot occur in a Windows path, so the path stays one argument.
  return ShellOpen(L"open", L"explorer.exe", L"/select,\"" + Widen(path) + L"\"");
}

}  // namespace drovel::common::platform
#endif
