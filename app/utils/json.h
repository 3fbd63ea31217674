#pragma once
// JSON as the app reads and writes it. nlohmann::ordered_json keeps the
// members of an object in document order and tells 12 from 12.0 and 1e3,
// which the record type rules depend on (QJsonDocument turns both into
// integers and sorts members).
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace drovel::app {

using Json = nlohmann::ordered_json;

// A body that is not JSON; what() is the JSON reader's own text.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 JSON text; throws JsonParseError.
Json parseJson(const QByteArray& text);

// Compact UTF-8 text of a value; invalid UTF-8 inside strings is replaced,
// never thrown.
QByteArray dumpJson(const Json& value);
QString dumpJsonText(const Json& value);

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// The text form of any value: a string as it is, anything else as its JSON
// text (true, 12, null, ...).
QString jsonToText(const Json& value);

}  // namespace drovel::app
