#include "discovery/discovery.h"

#include "common/jsonfields.h"

namespace drovel::discovery {

namespace {

// The datagram's keys, once, in declared order.
const auto kAnnouncementJson = common::JsonRecord("Announcement",
    common::Field<&Announcement::DeviceID>("deviceId"),
    common::Field<&Announcement::DeviceName>("deviceName"),
    common::Field<&Announcement::IP>("ip"),
    common::Field<&Announcement::Addresses>("addresses", common::kOmitEmpty),
    common::Field<&Announcement::Port>("port"),
    common::Field<&Announcement::ConnectCode>("connectCode"),
    common::Field<&Announcement::ProtocolVersion>("protocolVersion"),
    common::Field<&Announcement::Platform>("platform"),
    common::Field<&Announcement::Capabilities>("capabilities"),
    common::Field<&Announcement::Timestamp>("timestamp"),
    common::Field<&Announcement::Probe>("probe", common::kOmitEmpty),
    common::Field<&Announcement::Nonce>("nonce", common::kOmitEmpty),
    common::Field<&Announcement::Goodbye>("goodbye", common::kOmitEmpty));

}  // namespace

std::string EncodeAnnouncement(const Announcement& a) {
  return common::EncodeJson(common::EncodeRecord(kAnnouncementJson, a));
}

common::Result<Announcement> DecodeAnnouncement(std::string_view datagram) {
  if (datagram.size() > kMaxDatagram) {
    return common::Error("announcement too large", common::ErrorKind::kPermanent);
  }
  auto doc = common::ParseJson(datagram);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return common::Error("announcement is not a json object", common::ErrorKind::kPermanent);
  return common::DecodeRecord(kAnnouncementJson, *doc);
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
