// Discovery: makes this daemon visible to peer daemons on the local network
// and hears theirs.
//
// One JSON object per UDP datagram (an Announcement) goes out on three group
// paths -- IPv4 broadcast, IPv4 multicast 239.255.255.250 and IPv6 link-local
// multicast ff02::1 on every usable interface -- at the discovery port, once
// every broadcast interval; unicast probes go to known and manual peers. The
// same paths are listened on; every decoded datagram is handed to the
// registered callbacks as a DiscoveryEvent. Start also advertises the device
// by mDNS ("_drovel._tcp" in "local.").
//
// Ownership: the core service owns exactly one Service. Every public method
// is safe to call from any thread. Callbacks run on the service's reading
// threads (one per listening socket, so callbacks of different sockets may
// run at the same time) and must not block for long: a blocked callback
// stops its socket's reading.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/tasks.h"
#include "common/times.h"
#include "discovery/goodbyes.h"
#include "logger/logger.h"

namespace drovel::discovery {

// The largest datagram that is read or decoded; anything longer is dropped.
inline constexpr size_t kMaxDatagram = 65536;
// When the first broadcast cycles after Start go out again (from Start on):
// a peer that starts a moment after us hears one of them instead of
// waiting a whole interval for us.
inline constexpr std::array<common::Duration, 3> kStartRepeats{
    std::chrono::milliseconds(250), std::chrono::seconds(1), std::chrono::seconds(2)};

inline constexpr const char* kMulticastGroupV4 = "239.255.255.250";
inline constexpr const char* kMulticastGroupV6 = "ff02::1";

// Path names of the status map.
inline constexpr const char* kPathBroadcastV4 = "broadcastIPv4";
inline constexpr const char* kPathMulticastV4 = "multicastIPv4";
inline constexpr const char* kPathMulticastV6 = "multicastIPv6";
inline constexpr const char* kPathKnownPeers = "knownPeersProbe";
inline constexpr const char* kPathManual = "manualDirectProbe";
inline constexpr const char* kPathMDNS = "mdns";

// The datagram, and the template the service keeps of its own device.
struct Announcement {
  std::string deviceId;
  std::string deviceName;
  std::string ip;                      // the sender's advertised address
  std::vector<std::string> addresses;  // omitted when empty
  int64_t port = 0;                    // TCP transfer port
  std::string connectCode;
  std::string protocolVersion;
  std::string platform;
  std::optional<std::vector<std::string>> capabilities;  // always written; null when absent
  int64_t timestamp = 0;                                 // Unix ms at encoding
  bool probe = false;                                    // omitted when false
  std::string nonce;                                     // omitted when empty
  bool goodbye = false;                                  // omitted when false
};

// Compact JSON, keys in the declared order, no line end.
std::string EncodeAnnouncement(const Announcement& a);
// Strict decoding: the datagram must be one JSON object of at most
// kMaxDatagram bytes whose known keys (matched without regard to case) have
// the right JSON types; unknown keys are ignored. Anything else is an error.
common::Result<Announcement> DecodeAnnouncement(std::string_view datagram);

// What the callbacks receive, built afresh for every accepted datagram.
struct DiscoveryEvent {
  // The decoded datagram; its IP is replaced by PickBestPeerAddress over
  // "addresses" when that list is not empty.
  Announcement announcement;
  std::string source;         // "broadcastIPv4", "multicastIPv4" or "multicastIPv6"
  std::string family;         // "v4" or "v6"
  std::string interfaceName;  // "any" for the IPv4 listener, else the interface name
  // The datagram's own source address (IPv4-mapped shown as IPv4, no zone):
  // unlike the announced address, a sender cannot choose it freely.
  std::string senderIp;
  common::Time receivedAt;
};

using Callback = std::function<void(const DiscoveryEvent&)>;

// The state of one discovery path.
struct StrategyStatus {
  bool bound = false;
  std::string lastError;  // last failed bind; kept after a later success
  common::Time lastSendAt;
  common::Time lastRecvAt;
  std::string lastRecvInterface;  // "any", an interface name, or a peer IP
  std::string lastSendError;      // cleared by the next successful send

  // "bound", "lastError"?, "lastSendAt", "lastRecvAt", "lastRecvInterface"?,
  // "lastSendError"? (? = omitted when empty).
  common::Json ToJson() const;
};

// A copy of the service's path record, for the network self-check.
struct Diagnostics {
  std::optional<std::vector<std::string>> selectedListenAddrs;
  std::string selectedAdvertiseAddr;
  std::string selectionReason;
  std::map<std::string, StrategyStatus> strategies;
  std::string lastPacketInterface;
  common::Time lastPacketReceivedAt;

  common::Json ToJson() const;
};

// Normalises a probe target: trims blanks, drops a port, strips brackets.
std::string normalizeProbeTarget(std::string_view target);
// Normalises every item, drops empty ones and later duplicates.
std::vector<std::string> normalizeProbeTargets(const std::vector<std::string>& targets);

// True when `value` of "DROVEL_MDNS_DISABLED" switches mDNS off: exactly
// "1", "true" or "TRUE".
bool MDNSDisabledValue(std::string_view value);

class MDNSAdvertiser;
struct SocketSet;
struct ReadSocket;

class Service {
 public:
  // Stores the settings; nothing is opened until Start.
  Service(logger::Logger log, Announcement announce, int64_t port, std::string broadcast,
          common::Duration interval);
  ~Service();  // calls Stop
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- template ----
  // Sets IP and rebuilds Addresses: ip first, then GlobalAdvertiseAddresses.
  void SetAnnouncementIP(const std::string& ip);
  void SetAnnouncementCode(const std::string& code);
  // Trims blanks. The mDNS instance keeps its name until the next Start.
  void SetAnnouncementDeviceName(const std::string& name);
  std::string AnnouncementDeviceName() const;
  // A copy of the template.
  Announcement Template() const;

  // Appends a callback; callbacks are never removed.
  void OnDeviceDiscovered(Callback cb);

  // ---- lifecycle ----
  // Binds the listeners, starts the broadcaster, readers and the mDNS
  // advertisement under a child of `ctx`. Never fails; a second Start while
  // started does nothing. The first broadcast cycle goes out at once and
  // again kStartRepeats after Start (those shorter than the interval), then
  // one every interval.
  common::Error Start(const common::Context& ctx);
  // Stops every task, waits for them (about 1 s at most), then sends a
  // goodbye. Does nothing when not started; safe to call twice.
  void Stop();
  bool Started() const;

  // ---- sending ----
  // One cycle: announce on the three group paths, then the known-peer and
  // manual-target probes. An error only when all five failed.
  common::Error BroadcastNow();
  // One goodbye on the three group paths. An error only when all failed.
  common::Error GoodbyeNow();

  // ---- probes and diagnostics ----
  void SetSelectionInfo(std::optional<std::vector<std::string>> listen_addrs, const std::string& advertise,
                        const std::string& reason);
  Diagnostics GetDiagnostics() const;
  void SetKnownPeers(const std::vector<std::string>& targets);
  void AddKnownPeer(const std::string& target);  // stored as given
  std::vector<std::string> KnownPeers() const;
  std::vector<std::string> ManualPeers() const;
  // Adds the targets to the manual list and probes every pending one now.
  common::Error ProbeTargets(const std::vector<std::string>& targets);
  // A probe on the three group paths, then the known and manual probes.
  common::Error ProbeNow();
  // Sends a nonce probe to ip:discovery port; true when one of this
  // service's own listeners read it within `timeout`.
  bool ProbeUnicast(const std::string& ip, common::Duration timeout);
  // Whether the discovery port at `ip` (no zone) answers within `wait` (or
  // until `ctx` ends), counting a peer's own answer. An address of this
  // host is answered by its own listeners (ProbeUnicast). A peer daemon
  // answers a probe with an announcement sent back to the probe's source
  // address, which ProbeUnicast has closed by then: so the probe (the
  // template, probe flag, a fresh nonce) goes from a socket that stays open
  // for the wait, and an announcement of another device coming back from
  // that IP, or naming it, counts. The peer hears the probe as from any
  // other prober and registers this device. Blocks the calling task.
  bool ProbePeer(const std::string& ip, common::Duration wait,
                 const common::Context& ctx = common::Context::Background());

  int64_t Port() const { return port_; }

 private:
  struct Usable {
    std::string name;
    int index = 0;
    std::string ip;
  };
  std::vector<Usable> multicastInterfaces(bool v6) const;

  common::Result<std::string> messageWithFlags(bool probe, const std::string& nonce, bool goodbye);
  common::Error sendBroadcastPayloadV4(const std::string& payload);
  common::Error sendMulticastPayloadV4(const std::string& payload);
  common::Error sendMulticastPayloadV6(const std::string& payload);
  common::Error probeKnownPeers();
  common::Error probeManualPeers();
  common::Error directProbeTargets(const char* path, const std::vector<std::string>& targets);

  void markBind(const std::string& path, const common::Error& err);
  void markSend(const std::string& path, const common::Error& err);
  void markRecv(const std::string& path, const std::string& where);
  void markTargetRecv(const std::string& source_ip);
  void notifyProbeNonce(const std::string& nonce);

  void readLoop(std::shared_ptr<ReadSocket> sock, std::shared_ptr<SocketSet> set, const common::Context& ctx,
                const std::string& source, const std::string& family, const std::string& iface);
  void dispatch(const DiscoveryEvent& ev);
  void multicastManager(bool v6, std::shared_ptr<SocketSet> set, const common::Context& ctx);
  void startMDNSStrategy(const common::Context& ctx);

  logger::Logger log_;
  const int64_t port_;
  const std::string broadcast_;
  const common::Duration interval_;

  mutable common::SharedMutex mu_;
  Announcement announce_ GUARDED_BY(mu_);
  std::vector<Callback> callbacks_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  common::CancelFunc cancel_ GUARDED_BY(mu_);
  Diagnostics diag_ GUARDED_BY(mu_);
  std::vector<std::string> knownPeers_ GUARDED_BY(mu_);
  std::vector<std::string> manualPeers_ GUARDED_BY(mu_);
  struct Waiter;
  std::map<std::string, std::shared_ptr<Waiter>> probeWaiters_ GUARDED_BY(mu_);

  common::Mutex lifecycleMu_;  // serialises Start and Stop
  common::TaskGroup wg_;  // every counted task; Stop waits for it
  common::CancelRegistration wakeReg_;
  common::TaskGroup replies_{32};  // direct replies: capped; Stop waits briefly
  Goodbyes goodbyes_;
  std::shared_ptr<MDNSAdvertiser> mdns_;
};

// The Service as a heap object, the way the core service holds it.
std::unique_ptr<Service> NewService(logger::Logger log, Announcement announce, int64_t port,
                                    std::string broadcast, common::Duration interval);

}  // namespace drovel::discovery
