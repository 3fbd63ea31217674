/*
 * Turns discovery datagrams into JSON and back, and writes the service's status records as JSON.
 * One key table serves both directions of the datagram, so a field listed there is encoded and
 * decoded under the same name. Incoming bytes pass a size check, the parser and a shape check
 * before any field is read, and the first failure is returned as an error. The status types are
 * only written here.
 */
#include "discovery/discovery.h"

#include "common/jsonfields.h"

namespace drovel::discovery {

namespace {

// The datagram's keys, once, in declared order.
const auto kAnnouncementJson = common::JsonRecord("Announcement",
    common::Field<&Announcement::deviceId>("deviceId"),
    common::Field<&Announcement::deviceName>("deviceName"),
    common::Field<&Announcement::ip>("ip"),
    common::Field<&Announcement::addresses>("addresses", common::kOmitEmpty),
    common::Field<&Announcement::port>("port"),
    common::Field<&Announcement::connectCode>("connectCode"),
    common::Field<&Announcement::protocolVersion>("protocolVersion"),
    common::Field<&Announcement::platform>("platform"),
    common::Field<&Announcement::capabilities>("capabilities"),
    common::Field<&Announcement::timestamp>("timestamp"),
    common::Field<&Announcement::probe>("probe", common::kOmitEmpty),
    common::Field<&Announcement::nonce>("nonce", common::kOmitEmpty),
    common::Field<&Announcement::goodbye>("goodbye", common::kOmitEmpty));

}  // namespace

std::string EncodeAnnouncement(const Announcement& a) {
  return common::EncodeJson(common::EncodeRecord(kAnnouncementJson, a));
}

common::Result<Announcement> DecodeAnnouncement(std::string_view datagram) {
  // The limit is inclusive: 65536 bytes pass, 65537 fail. Testing it first spares the parser
  // oversized input.
  if (datagram.size() > kMaxDatagram) {
    return common::Error("announcement too large", common::ErrorKind::kPermanent);
  }
  auto doc = common::ParseJson(datagram);
  if (!doc.ok()) return doc.error();
  // Texts such as [] or 7 are valid JSON and get past the parser, so the shape needs its own test
  // before keys are looked up.
  if (!doc->is_object()) return common::Error("announcement is not a json object", common::ErrorKind::kPermanent);
  return common::DecodeRecord(kAnnouncementJson, *doc);
}

namespace {
// The two times carry no omit flag, so a path that has not sent or received yet still writes both
// keys.
const auto kStrategyStatusJson = common::JsonRecord("StrategyStatus",
    common::Field<&StrategyStatus::bound>("bound"),
    common::Field<&StrategyStatus::lastError>("lastError", common::kOmitEmpty),
    common::Field<&StrategyStatus::lastSendAt>("lastSendAt"),
    common::Field<&StrategyStatus::lastRecvAt>("lastRecvAt"),
    common::Field<&StrategyStatus::lastRecvInterface>("lastRecvInterface", common::kOmitEmpty),
    common::Field<&StrategyStatus::lastSendError>("lastSendError", common::kOmitEmpty));
}  // namespace

common::Json StrategyStatus::ToJson() const { return common::EncodeRecord(kStrategyStatusJson, *this); }

common::Json Diagnostics::ToJson() const {
  common::Json j = common::Json::object();
  j["selectedListenAddrs"] = common::StrListJson(selectedListenAddrs);
  j["selectedAdvertiseAddr"] = selectedAdvertiseAddr;
  j["selectionReason"] = selectionReason;
  // Starting from an object makes an empty strategy map come out as {} and not null.
  common::Json m = common::Json::object();
  for (const auto& [k, v] : strategies) m[k] = v.ToJson();
  j["strategies"] = m;
  common::PutOmitEmpty(j, "lastPacketInterface", lastPacketInterface);
  j["lastPacketReceivedAt"] = common::TimeJson(lastPacketReceivedAt);
  return j;
}

}  // namespace drovel::discovery
