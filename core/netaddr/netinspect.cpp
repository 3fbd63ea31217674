#include "netaddr/netinspect.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/env.h"

namespace drovel::netaddr {
namespace {

constexpr const char* kReasonDefaultPath = "当前默认网络路径经过 VPN";
constexpr const char* kReasonActiveInterface = "检测到活跃的 VPN 网络接口";

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string IPText(const ParsedIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes, buf, sizeof(buf));
  return buf;
}

bool SameIP(const ParsedIP& a, const ParsedIP& b) {
  return a.v4 == b.v4 && std::memcmp(a.bytes, b.bytes, a.v4 ? 4 : 16) == 0;
}

// The mask of `prefix_len` bits over an address of the given family,
// written as an address; nullopt when the length does not fit the family.
std::optional<std::string> MaskText(bool v4, int prefix_len) {
  const int bits = v4 ? 32 : 128;
  if (prefix_len < 0 || prefix_len > bits) return std::nullopt;
  ParsedIP mask;
  mask.v4 = v4;
  for (int i = 0; i < prefix_len; i++) mask.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return IPText(mask);
}

// Output cap for the firewall query: its real answer is a few hundred bytes.
[[maybe_unused]] constexpr size_t kMaxNetshOutput = 64 * 1024;
// How long the firewall query may take before it is abandoned.
[[maybe_unused]] constexpr unsigned kNetshTimeoutMs = 5000;

#ifdef _WIN32
// Runs "netsh advfirewall show allprofiles state" from the system folder
// (never through PATH) and returns its standard output decoded from the
// console's OEM code page to UTF-8; nullopt when it cannot be started, runs
// past the time-out (it is then killed) or ends with a non-zero status.
std::optional<std::string> RunNetshFirewallQuery() {
  wchar_t sysdir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  const std::wstring exe = std::wstring(sysdir, n) + L"\\netsh.exe";
  std::wstring cmd = L"\"" + exe + L"\" advfirewall show allprofiles state";
  std::vector<wchar_t> cmdline(cmd.begin(), cmd.end());
  cmdline.push_back(L'\0');

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return std::nullopt;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.hStdOutput = wr;
  si.hStdError = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &si, &pi);
  CloseHandle(wr);  // the child holds its own copy; EOF follows its exit
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(rd);
    return std::nullopt;
  }
  CloseHandle(pi.hThread);

  // Polls instead of blocking in ReadFile so that the wait stays bounded
  // even if another process inherited the pipe's write end.
  std::string out;
  bool exited = false, ok = true;
  const ULONGLONG deadline = GetTickCount64() + kNetshTimeoutMs;
  for (;;) {
    // After the exit the pipe is drained for at most one more second.
    if (GetTickCount64() >= deadline + (exited ? 1000 : 0)) {
      if (!exited) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 1000);
        ok = false;
      }
      break;
    }
    DWORD avail = 0;
    if (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      char buf[4096];
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(avail, sizeof(buf));
      if (!ReadFile(rd, buf, want, &got, nullptr)) break;
      if (out.size() < kMaxNetshOutput) out.append(buf, std::min<size_t>(got, kMaxNetshOutput - out.size()));
      continue;
    }
    if (exited) break;  // drained after the exit
    const DWORD w = WaitForSingleObject(pi.hProcess, 20);
    if (w == WAIT_OBJECT_0) {
      exited = true;  // read whatever is still in the pipe, then stop
    } else if (w != WAIT_TIMEOUT) {
      ok = false;
      break;
    }
  }
  DWORD code = 1;
  if (ok && !GetExitCodeProcess(pi.hProcess, &code)) ok = false;
  CloseHandle(pi.hProcess);
  CloseHandle(rd);
  if (!ok || !exited || code != 0) return std::nullopt;

  if (out.empty()) return std::string();
  const int wlen = MultiByteToWideChar(CP_OEMCP, 0, out.data(), static_cast<int>(out.size()), nullptr, 0);
  if (wlen <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wlen), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, out.data(), static_cast<int>(out.size()), wide.data(), wlen);
  const int ulen = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, nullptr, 0, nullptr, nullptr);
  if (ulen <= 0) return std::nullopt;
  std::string utf8(static_cast<size_t>(ulen), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, utf8.data(), ulen, nullptr, nullptr);
  return utf8;
}
#else
// No netsh outside Windows: the query fails, so no restriction is reported.
std::optional<std::string> RunNetshFirewallQuery() { return std::nullopt; }
#endif

}  // namespace

// ---- JSON ------------------------------------------------------------------

common::Json SystemRestriction::ToJson() const {
  common::Json j = common::Json::object();
  j["name"] = name;
  j["state"] = state;
  common::PutOmitEmpty(j, "detail", detail);
  return j;
}

common::Json NetworkSnapshot::ToJson() const {
  common::Json j = common::Json::object();
  j["currentIp"] = currentIp;
  common::PutOmitEmpty(j, "ipv6Address", ipv6Address);
  common::PutOmitEmpty(j, "interfaceName", interfaceName);
  common::PutOmitEmpty(j, "subnetMask", subnetMask);
  common::PutOmitEmpty(j, "defaultGateway", defaultGateway);
  common::PutOmitEmpty(j, "networkSegment", networkSegment);
  common::PutOmitEmpty(j, "networkType", networkType);
  common::PutOmitEmpty(j, "wifiSsid", wifiSsid);
  j["isCgnat"] = isCgnat;
  j["vpnConnected"] = vpnConnected;
  j["vpnSuspected"] = vpnSuspected;
  j["vpnAffectsCurrent"] = vpnAffectsCurrent;
  j["vpnScore"] = vpnScore;
  if (!vpnReasons.empty()) j["vpnReasons"] = vpnReasons;
  if (!vpnProviders.empty()) j["vpnProviders"] = vpnProviders;
  if (!systemRestrictions.empty()) {
    common::Json list = common::Json::array();
    for (const auto& r : systemRestrictions) list.push_back(r.ToJson());
    j["systemRestrictions"] = list;
  }
  return j;
}

// ---- pure steps ------------------------------------------------------------

std::string classifyVPNProvider(const std::string& n) {
  if (Contains(n, "tailscale")) return "Tailscale";
  if (Contains(n, "warp")) return "Cloudflare WARP";
  if (Contains(n, "zerotier") || StartsWith(n, "zt")) return "ZeroTier";
  if (Contains(n, "wireguard") || StartsWith(n, "wg")) return "WireGuard";
  if (Contains(n, "openvpn")) return "OpenVPN";
  if (Contains(n, "anyconnect") || Contains(n, "cisco")) return "Cisco AnyConnect";
  if (Contains(n, "globalprotect")) return "GlobalProtect";
  if (Contains(n, "forti")) return "FortiClient";
  if (Contains(n, "zscaler")) return "Zscaler";
  if (Contains(n, "clash")) return "Clash";
  if (Contains(n, "shadowrocket")) return "Shadowrocket";
  if (Contains(n, "v2ray")) return "V2Ray";
  if (Contains(n, "vpn")) return "VPN";
  return "";
}

bool isExcludedNonVPNInterface(const std::string& n) {
  for (const char* p : {"docker", "veth", "vmnet", "vboxnet", "bridge", "lo", "awdl", "llw"}) {
    if (StartsWith(n, p)) return true;
  }
  return false;
}

bool interfaceLooksActiveVPN(const NetworkInterface& iface) {
  for (const auto& a : iface.addrs) {
    auto ip = ParseIP(a.ip);
    if (ip && !IsLoopback(*ip)) return true;
  }
  return false;
}

VPNStatus detectVPNStatusFrom(const std::string& network_type,
                              const common::Result<std::vector<NetworkInterface>>& ifaces) {
  VPNStatus st;
  const bool default_path = common::ToLowerAscii(network_type) == "vpn";
  if (!ifaces.ok()) {
    if (default_path) {
      st.connected = true;
      st.affectsCurrent = true;
      st.reasons.push_back(kReasonDefaultPath);
    }
    return st;
  }
  std::set<std::string> providers;
  bool active = false;
  for (const auto& iface : *ifaces) {
    if (!iface.up) continue;
    const std::string name = common::ToLowerAscii(iface.name);
    if (isExcludedNonVPNInterface(name)) continue;
    const std::string provider = classifyVPNProvider(name);
    if (provider.empty()) continue;
    providers.insert(provider);
    // Proxy tools bring up tunnel interfaces without carrying the LAN path,
    // so they are listed but never count as an active VPN.
    if (provider == "Clash" || provider == "V2Ray" || provider == "Shadowrocket") continue;
    if (interfaceLooksActiveVPN(iface)) active = true;
  }
  st.providers.assign(providers.begin(), providers.end());  // std::set: ascending byte order
  if (default_path) {
    st.reasons.push_back(kReasonDefaultPath);
    st.score += 5;
  }
  if (active) {
    st.reasons.push_back(kReasonActiveInterface);
    st.score += 2;
  }
  if (default_path) {
    st.connected = true;
    st.affectsCurrent = true;
  } else if (st.score >= 4) {
    st.connected = true;
  } else if (st.score >= 2) {
    st.suspected = true;
  }
  return st;
}

SystemRestriction firewallFromNetshOutput(const std::string& output) {
  SystemRestriction r;
  r.name = "Windows Firewall";
  r.state = "ok";
  r.detail = std::string(common::TrimSpace(output));
  const std::string lower = common::ToLowerAscii(output);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find('\n', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view line = common::TrimSpace(std::string_view(lower).substr(start, end - start));
    if (line.substr(0, 5) == "state" && EndsWith(line, "on")) {
      r.state = "warn";
      break;
    }
    start = end + 1;
  }
  return r;
}

NetworkSnapshot InspectSelectedNetworkFrom(const std::string& advertise,
                                           const std::vector<AddressCandidate>& candidates_v4,
                                           const std::vector<AddressCandidate>& candidates_v6,
                                           const common::Result<std::vector<NetworkInterface>>& ifaces,
                                           const SystemRestriction& firewall) {
  NetworkSnapshot s;
  s.currentIp = advertise;

  for (const auto& c : candidates_v6) {
    auto ip = ParseIP(c.ip);
    if (ip && !ip->v4 && IsGlobalUnicast(*ip) && !IsUniqueLocal(*ip) && !IsLinkLocalUnicast(*ip)) {
      s.ipv6Address = c.ip;
      break;
    }
  }

  s.isCgnat = isCarrierGradeNAT(advertise);

  bool found = false;
  for (const auto* list : {&candidates_v4, &candidates_v6}) {
    for (const auto& c : *list) {
      if (c.ip == advertise) {
        s.interfaceName = c.interfaceName;
        s.networkType = c.networkType;
        found = true;
        break;
      }
    }
    if (found) break;
  }

  const auto adv = ParseIP(advertise);
  if (!s.interfaceName.empty() && ifaces.ok() && adv) {
    for (const auto& iface : *ifaces) {
      if (iface.name != s.interfaceName) continue;
      for (const auto& a : iface.addrs) {
        auto ip = ParseIP(a.ip);
        if (!ip || !SameIP(*ip, *adv)) continue;
        auto mask = MaskText(ip->v4, a.prefixLen);
        if (!mask) continue;  // no usable subnet on this entry
        s.subnetMask = *mask;
        s.networkSegment = IPText(*ip) + "/" + std::to_string(a.prefixLen);
        break;
      }
      break;  // only the first interface of that name
    }
  }

  VPNStatus vpn = detectVPNStatusFrom(s.networkType, ifaces);
  s.vpnConnected = vpn.connected;
  s.vpnSuspected = vpn.suspected;
  s.vpnAffectsCurrent = vpn.affectsCurrent;
  s.vpnScore = vpn.score;
  s.vpnReasons = std::move(vpn.reasons);
  s.vpnProviders = std::move(vpn.providers);

  if (!firewall.name.empty()) s.systemRestrictions.push_back(firewall);
  return s;
}

// ---- platform-backed -------------------------------------------------------

SystemRestriction detectWindowsFirewall() {
  auto out = RunNetshFirewallQuery();
  if (!out) return {};
  return firewallFromNetshOutput(*out);
}

void applyPlatformNetworkEnhancements(NetworkSnapshot& snapshot) {
  snapshot.systemRestrictions.clear();
  SystemRestriction fw = detectWindowsFirewall();
  if (!fw.name.empty()) snapshot.systemRestrictions.push_back(std::move(fw));
}

VPNStatus detectVPNStatus(const std::string& /*interface_name*/, const std::string& network_type) {
  return detectVPNStatusFrom(network_type, CachedInterfaces());
}

NetworkSnapshot InspectSelectedNetwork(const std::optional<std::vector<std::string>>& /*listen_addrs*/,
                                       const std::string& advertise, const std::string& /*reason*/,
                                       const std::vector<AddressCandidate>& candidates_v4,
                                       const std::vector<AddressCandidate>& candidates_v6) {
  NetworkSnapshot s = InspectSelectedNetworkFrom(advertise, candidates_v4, candidates_v6, CachedInterfaces(), {});
  applyPlatformNetworkEnhancements(s);
  return s;
}

NetworkSnapshot InspectSelectedNetwork(const AddressSelection& selection) {
  return InspectSelectedNetwork(selection.selectedListenAddrs, selection.selectedAdvertiseAddr,
                                selection.selectionReason, selection.candidatesV4, selection.candidatesV6);
}

}  // namespace drovel::netaddr
