#pragma once
// Reads "state" messages of the event stream, reusing what the previous
// one already read. A daemon keeps every session it ever had, so a snapshot
// may list thousands of sessions of which only a few changed since the
// last one: the message is split into its parts by a structural scan, each
// session whose JSON text equals one of the previous snapshot's is taken
// over as it was read then, and only new or changed texts go through the
// JSON library and the records' type rules. The result is the same as
// StateSnapshot::fromJson over the whole document: a text the JSON
// library would refuse, or a key of the wrong type, drops the message.
#include <QByteArrayView>
#include <QDateTime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/models.h"

namespace drovel::app {

class SnapshotReader {
 public:
  enum class Outcome {
    Read,      // a "state" message, read into `out`
    Other,     // not a "state" message (or keys written with escapes): read it the usual way
    Dropped,   // a broken message
  };

  // `text` is the JSON after "data: ", already known to be UTF-8.
  Outcome read(QByteArrayView text, const QDateTime& now, StateSnapshot* out);

  // Session texts remembered from the last snapshot.
  size_t remembered() const { return m_sessions.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Cache = std::unordered_map<std::string, Session, Hash, std::equal_to<>>;
  Cache m_sessions;
};

}  // namespace drovel::app
