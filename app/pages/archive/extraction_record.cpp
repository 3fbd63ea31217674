/*
 * Reads and updates the extraction record as plain functions from text to text; only findExisting
 * and save touch the preference store. Both directions parse through parseRecord, so they agree on
 * what counts as a usable record.
 */
#include "pages/archive/extraction_record.h"

#include <QFileInfo>

#include "providers/preference_store.h"
#include "utils/json.h"

namespace drovel::app::extraction_record {

namespace {

// The stored object; none when it is not an object of texts. Absent text
// is an empty object.
std::optional<Json> parseRecord(const std::optional<QString>& stored) {
  // An empty object lets withExtraction start the first record; none would keep save from ever
  // writing one.
  if (!stored) return Json::object();
  Json record;
  try {
    record = parseJson(stored->toUtf8());
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  // A single value that is not text rejects the whole record. recordedFolder relies on this when
  // it reads the value as a string without a type check.
  for (const auto& [key, value] : record.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<QString> recordedFolder(const std::optional<QString>& stored, const QString& archive) {
  if (!stored) return std::nullopt;
  const std::optional<Json> record = parseRecord(stored);
  if (!record) return std::nullopt;
  auto it = record->find(toStd(archive));
  if (it == record->end()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

std::optional<QString> withExtraction(const std::optional<QString>& stored, const QString& archive,
                                      const QString& outDir) {
  std::optional<Json> record = parseRecord(stored);
  if (!record) return std::nullopt;
  (*record)[toStd(archive)] = toStd(outDir);
  while (record->size() > size_t(kMaxArchives)) record->erase(record->begin());
  return QString::fromUtf8(dumpJson(*record));
}

std::optional<QString> findExisting(const PreferenceStore& store, const QString& archive) {
  const std::optional<QString> folder = recordedFolder(store.text(kKey), archive);
  // The disk is asked on every call and the record stays untouched, so a folder that reappears
  // counts again.
  if (!folder || folder->isEmpty() || !QFileInfo(*folder).isDir()) return std::nullopt;
  return folder;
}

void save(PreferenceStore& store, const QString& archive, const QString& outDir) {
  const std::optional<QString> next = withExtraction(store.text(kKey), archive, outDir);
  if (next) store.setText(kKey, *next);
}

}  // namespace drovel::app::extraction_record
