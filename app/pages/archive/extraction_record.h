#pragma once
// The record of whole-archive extractions, kept in the preference store
// under "vx_extract_history": the JSON text of one object from archive
// path (as it was passed to the extraction) to the output folder the
// daemon reported. Keys keep the order in which they were first written (a
// key written again keeps its place) and at most kMaxArchives are kept,
// the first written going first. The text is read and written as
// nlohmann::ordered_json: an object type that sorts its keys would evict
// the wrong archives.
//
// Failures are silent: a record that cannot be read reads as empty, and
// one that cannot be updated stays as it was.
#include <QString>
#include <optional>

namespace drovel::app {

class PreferenceStore;

namespace extraction_record {

inline const QString kKey = QStringLiteral("vx_extract_history");
constexpr int kMaxArchives = 200;

// The output folder recorded for `archive` in `stored`; none when the text
// is absent, not a JSON object of texts, or has no such key.
std::optional<QString> recordedFolder(const std::optional<QString>& stored, const QString& archive);
// `stored` with `archive` set to `outDir`, trimmed to kMaxArchives; none
// when `stored` is not a JSON object of texts.
std::optional<QString> withExtraction(const std::optional<QString>& stored, const QString& archive,
                                      const QString& outDir);

// The recorded folder of `archive` when it still exists as a folder.
std::optional<QString> findExisting(const PreferenceStore& store, const QString& archive);
void save(PreferenceStore& store, const QString& archive, const QString& outDir);

}  // namespace extraction_record
}  // namespace drovel::app
