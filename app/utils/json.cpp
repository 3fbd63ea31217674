/*
 * Wraps the nlohmann parser and writer, giving callers Qt text types and one exception type for
 * malformed input.
 */
#include "utils/json.h"

namespace drovel::app {

Json parseJson(const QByteArray& text) {
  try {
    return Json::parse(text.constBegin(), text.constEnd());
  } catch (const Json::parse_error& e) {
    throw JsonParseError(e.what());
  }
}

QByteArray dumpJson(const Json& value) {
  const std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QString dumpJsonText(const Json& value) { return QString::fromUtf8(dumpJson(value)); }

QString jsonToText(const Json& value) {
  if (value.is_string()) return fromStd(value.get<std::string>());
  return dumpJsonText(value);
}

}  // namespace drovel::app
