#pragma once
// A structural scan of JSON text: the members of an object and the
// elements of an array as raw text, without building any value.
//
// Why not the JSON library: a snapshot of a daemon with thousands of stored
// sessions is megabytes of JSON that differs from the previous snapshot in
// a few sessions only; building the whole document each time costs far
// more than finding the element texts and reading only those that changed
// (see SnapshotReader). The scan checks only structure (strings and their
// escapes, nesting, commas and colons); every value it hands out is meant
// to be read by the JSON library afterwards, or compared with a text that
// was.
#include <QByteArrayView>
#include <QList>
#include <optional>

namespace drovel::app::json_scan {

struct Member {
  QByteArrayView key;    // the key's raw text between its quotes (escapes not resolved)
  QByteArrayView value;  // the value's raw text
};

// The members of one JSON object that fills `text` (surrounding blanks
// allowed); none when the text is not structurally such an object.
std::optional<QList<Member>> splitObject(QByteArrayView text);

// The elements of one JSON array that fills `text`.
std::optional<QList<QByteArrayView>> splitArray(QByteArrayView text);

}  // namespace drovel::app::json_scan
