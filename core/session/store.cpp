/*
 * Holds the sessions in a map keyed by id and rewrites the whole JSON file after every change.
 * NewPersistentManager fills the map through decodeInto; after that, Create and UpdateState change
 * it and call SaveLocked under the same writer lock, so files are written in the order of the
 * changes. Get and List take the reader lock and hand out copies. Memory changes before the file
 * does, so after a failed save the map is ahead of the file until a later save succeeds. State
 * texts come from one table, read in both directions.
 */
#include "session/store.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/files.h"
#include "common/jsonfields.h"
#include "common/paths.h"

namespace drovel::session {

using common::Error;
using common::ErrorKind;
using common::Json;

namespace {

// The one table of state texts.
constexpr std::pair<State, std::string_view> kStateTexts[] = {
    {State::kInit, "init"},
    {State::kConnecting, "connecting"},
    {State::kScanning, "scanning"},
    {State::kHandshaking, "handshaking"},
    {State::kReady, "ready"},
    {State::kAwaitingConfirm, "awaiting_confirm"},
    {State::kTransferring, "transferring"},
    {State::kPaused, "paused"},
    {State::kCompleted, "completed"},
    {State::kFailed, "failed"},
    {State::kCancelled, "cancelled"},
    {State::kClosed, "closed"},
};

}  // namespace

std::string_view StateText(State s) {
  for (const auto& [state, text] : kStateTexts) {
    if (state == s) return text;
  }
  // Reached for a State without a row in kStateTexts, so a new State needs one: without it,
  // sessions would be stored with an empty text.
  return "";
}

std::optional<State> ParseState(std::string_view text) {
  for (const auto& [state, t] : kStateTexts) {
    if (t == text) return state;
  }
  return std::nullopt;
}

// An empty or made-up text matches nothing, since each row of the table has a text.
bool StateIn(std::string_view text, std::initializer_list<State> states) {
  for (State s : states) {
    if (StateText(s) == text) return true;
  }
  return false;
}

namespace {
// Used for both writing and reading, so a field missing here would be lost at the next start. The
// order here is the order of the keys in the file.
const auto kSessionJson = common::JsonRecord("Session",
    common::Field<&Session::sessionId>("sessionId"),
    common::Field<&Session::remoteDeviceId>("remoteDeviceId"),
    common::Field<&Session::remoteIp>("remoteIp"),
    common::Field<&Session::remotePort>("remotePort"),
    common::Field<&Session::state>("state"),
    common::Field<&Session::createdAt>("createdAt"),
    common::Field<&Session::updatedAt>("updatedAt"));
}  // namespace

Json Session::ToJson() const { return common::EncodeRecord(kSessionJson, *this); }

common::Result<Session> Session::Decode(const Json& j) { return common::DecodeRecord(kSessionJson, j); }

common::Result<std::unique_ptr<Manager>> Manager::NewPersistentManager(const std::string& path) {
  std::unique_ptr<Manager> m(new Manager(path));
  if (path.empty()) return m;
  auto data = common::ReadFile(path);
  if (!data.ok()) {
    // Normal at a first start; the file appears with the first save.
    if (data.error().Is(ErrorKind::kNotFound)) return m;
    return data.error();
  }
  if (data->empty()) return m;
  common::WriterLock lock(m->mu_);  // nobody else has it yet
  if (Error e = m->decodeInto(*data); !e.ok()) {
    // decodeInto adds entries as it goes, so a bad third entry leaves two behind; they are dropped
    // to start truly empty.
    m->sessions_.clear();
    MovedAside aside{"", e.Wrap("decode " + path)};
    auto moved = common::MoveAsideCorrupt(path);
    if (moved.ok()) aside.movedTo = *moved;
    else aside.cause = Error(aside.cause.message() + "; " + moved.error().message(), aside.cause.kind());
    m->movedAside_ = std::move(aside);
  }
  return m;
}

Error Manager::decodeInto(const std::string& data) {
  auto parsed = common::ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(common::JsonTypeName(*parsed)) +
                     " into value of type map[string]Session",
                 ErrorKind::kPermanent);
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // {"7": null} gives a zero Session under the key "7", with an empty sessionId.
    if (it.value().is_null()) {
      sessions_[it.key()] = Session{};
      continue;
    }
    auto s = Session::Decode(it.value());
    if (!s.ok()) return s.error();
    // The object's key decides the id used for lookups, not the sessionId field inside the record.
    sessions_[it.key()] = std::move(*s);
  }
  return Error();
}

std::string Manager::EncodeLocked() const {
  Json j = Json::object();
  for (const auto& [id, s] : sessions_) j[id] = s.ToJson();  // std::map: sorted ids
  return common::EncodeJson(j, 2);
}

Error Manager::SaveLocked() const {
  if (path_.empty()) return Error();
  // Done at each save, so the directory need not exist when the store is made.
  if (auto e = common::MkdirAll(common::Dir(path_)); !e.ok()) return e;
  // Written beside and renamed into place: a crash mid-write must not leave a
  // truncated file that stops every later start.
  return common::WriteFileAtomic(path_, EncodeLocked(), common::kFileMode);
}

common::Result<Session> Manager::Create(Session s) {
  auto now = common::Time::Now();
  // One reading of the clock serves both times, so a new session has createdAt equal to updatedAt.
  // A createdAt the caller set is kept.
  if (s.createdAt.IsZero()) s.createdAt = now;
  if (s.state.empty()) s.state = std::string(StateText(State::kInit));
  s.updatedAt = now;
  common::WriterLock lock(mu_);
  sessions_[s.sessionId] = s;
  if (auto e = SaveLocked(); !e.ok()) return e;
  return s;
}

std::optional<Session> Manager::Get(const std::string& id) const {
  common::ReaderLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<Session> Manager::List() const {
  std::vector<Session> out;
  {
    common::ReaderLock lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
  }
  // Sorts the copy after the lock is released. Sessions with equal createdAt come in no particular
  // order.
  std::sort(out.begin(), out.end(),
            [](const Session& a, const Session& b) { return a.createdAt.After(b.createdAt); });
  return out;
}

Error Manager::UpdateState(const std::string& id, std::string_view state) {
  common::WriterLock lock(mu_);
  auto it = sessions_.find(id);
  // Returns before SaveLocked, so an unknown id leaves the file untouched.
  if (it == sessions_.end()) return Error("session not found", ErrorKind::kNotFound);
  it->second.state = std::string(state);
  it->second.updatedAt = common::Time::Now();
  return SaveLocked();
}

}  // namespace drovel::session
