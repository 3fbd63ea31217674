#include "discovery/discovery.h"

namespace drovel::discovery {

std::string EncodeAnnouncement(const Announcement& a) {
  common::Json j = common::Json::object();
  j["deviceId"] = a.DeviceID;
  j["deviceName"] = a.DeviceName;
  j["ip"] = a.IP;
  if (!a.Addresses.empty()) j["addresses"] = a.Addresses;
  j["port"] = a.Port;
  j["connectCode"] = a.ConnectCode;
  j["protocolVersion"] = a.ProtocolVersion;
  j["platform"] = a.Platform;
  j["capabilities"] = common::StrListJson(a.Capabilities);
  j["timestamp"] = a.Timestamp;
  common::PutOmitEmpty(j, "probe", a.Probe);
  common::PutOmitEmpty(j, "nonce", a.Nonce);
  common::PutOmitEmpty(j, "goodbye", a.Goodbye);
  return common::EncodeJson(j);
}

common::Result<Announcement> DecodeAnnouncement(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram) {
    return common::Error("announcement too large", common::ErrorKind::kPermanent);
  }
  auto doc = common::ParseJson(datagram);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return common::Error("announcement is not a json object", common::ErrorKind::kPermanent);
  Announcement a;
  common::ObjectReader r(*doc, "Announcement");
  r.Str("deviceId", a.DeviceID)
      .Str("deviceName", a.DeviceName)
      .Str("ip", a.IP)
      .StrList("addresses", a.Addresses)
      .Int("port", a.Port)
      .Str("connectCode", a.ConnectCode)
      .Str("protocolVersion", a.ProtocolVersion)
      .Str("platform", a.Platform)
      .StrList("capabilities", a.Capabilities)
      .Int("timestamp", a.Timestamp)
      .Bool("probe", a.Probe)
      .Str("nonce", a.Nonce)
      .Bool("goodbye", a.Goodbye);
  if (!r.ok()) return r.error();
  return a;
}

common::Json StrategyStatus::ToJson() const {
  common::Json j = common::Json::object();
  j["bound"] = Bound;
  common::PutOmitEmpty(j, "lastError", LastError);
  j["lastSendAt"] = common::TimeJson(LastSendAt);
  j["lastRecvAt"] = common::TimeJson(LastRecvAt);
  common::PutOmitEmpty(j, "lastRecvInterface", LastRecvIf);
  common::PutOmitEmpty(j, "lastSendError", LastSendErr);
  return j;
}

common::Json Diagnostics::ToJson() const {
  common::Json j = common::Json::object();
  j["selectedListenAddrs"] = common::StrListJson(SelectedListenAddrs);
  j["selectedAdvertiseAddr"] = SelectedAdvertise;
  j["selectionReason"] = SelectionReason;
  common::Json m = common::Json::object();
  for (const auto& [k, v] : Strategies) m[k] = v.ToJson();
  j["strategies"] = m;
  common::PutOmitEmpty(j, "lastPacketInterface", LastPacketInterface);
  j["lastPacketReceivedAt"] = common::TimeJson(LastPacketReceivedAt);
  return j;
}

}  // namespace drovel::discovery
