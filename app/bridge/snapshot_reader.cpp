/*
 * Reads a state message piece by piece, so that unchanged sessions need no parsing. The text is
 * first split by structure alone; then the type is checked, the small members go through
 * StateSnapshot::fromJson, and each session is looked up by its exact text in the previous
 * snapshot's map before it is parsed. A new map is built along the way and replaces the old one at
 * the end, so calls depend on the one before.
 */
#include "bridge/snapshot_reader.h"

#include "utils/json_scan.h"

namespace drovel::app {

namespace {

std::string_view view(QByteArrayView v) { return std::string_view(v.data(), static_cast<size_t>(v.size())); }

// Throws on malformed text, which read() turns into Dropped.
Json parse(QByteArrayView v) { return Json::parse(v.data(), v.data() + v.size()); }

}  // namespace

SnapshotReader::Outcome SnapshotReader::read(QByteArrayView text, const QDateTime& now, StateSnapshot* out) {
  const auto members = json_scan::splitObject(text);
  if (!members) return Outcome::Dropped;
  // The last occurrence of a key counts, as when the whole document is read.
  const QByteArrayView* type = nullptr;
  // These point into `members`, so besides the value they tell which occurrence of a repeated key
  // won.
  const QByteArrayView* sessions = nullptr;
  const QByteArrayView* self = nullptr;
  const QByteArrayView* devices = nullptr;
  const QByteArrayView* pending = nullptr;
  for (const json_scan::Member& m : *members) {
    if (m.key.contains('\\')) return Outcome::Other;
    if (m.key == "type") type = &m.value;
    else if (m.key == "sessions") sessions = &m.value;
    else if (m.key == "self") self = &m.value;
    else if (m.key == "devices") devices = &m.value;
    else if (m.key == "pending") pending = &m.value;
  }
  if (!type) return Outcome::Other;
  try {
    const Json t = parse(*type);
    if (!t.is_string()) return Outcome::Dropped;
    if (t.get<std::string>() != "state") return Outcome::Other;

    // Everything but the sessions is small: read (or at least check) it whole.
    Json rest = Json::object();
    for (const json_scan::Member& m : *members) {
      if (&m.value == sessions) continue;
      const std::string key(view(m.key));
      if (&m.value == self || &m.value == devices || &m.value == pending) {
        rest[key] = parse(m.value);
      } else if (!Json::accept(m.value.data(), m.value.data() + m.value.size())) {
        return Outcome::Dropped;
      }
    }
    StateSnapshot p = StateSnapshot::fromJson(rest, now);

    Cache next;
    if (sessions) {
      const auto elements = json_scan::splitArray(*sessions);
      if (!elements) {
        // null, or a value the library refuses or reads as another type
        if (!parse(*sessions).is_null()) throw JsonTypeError("state.sessions: expected a JSON list");
      } else {
        p.sessions.reserve(elements->size());
        next.reserve(static_cast<size_t>(elements->size()));
        for (QByteArrayView e : *elements) {
          const std::string_view key = view(e);
          // The match is byte for byte, so the same session with other spacing is read anew. A
          // session taken over keeps its old values, including a creation time that came from the
          // earlier `now`.
          if (auto hit = m_sessions.find(key); hit != m_sessions.end()) {
            p.sessions.append(hit->second);
            next.insert(m_sessions.extract(hit));
          } else if (auto again = next.find(key); again != next.end()) {
            p.sessions.append(again->second);
          } else {
            Session s = Session::fromJson(parse(e), now);
            p.sessions.append(s);
            // The key is copied because the view leads into the caller's text.
            next.emplace(std::string(key), std::move(s));
          }
        }
      }
    }
    // Texts this snapshot did not list are forgotten here, which keeps the map no larger than the
    // last message.
    m_sessions = std::move(next);
    *out = std::move(p);
    return Outcome::Read;
  } catch (const std::exception&) {
    return Outcome::Dropped;
  }
}

}  // namespace drovel::app
