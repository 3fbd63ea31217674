/*
 * Fits the paths of a stored history entry to the files that exist now. rehydrateSandboxPath first
 * moves a path from an earlier documents root to the one found in the download folder.
 * repairRecentTransferResult then settles the root paths, the open path and the reveal path in
 * that order, since each step builds on the ones before. The disk is seen only through the probe,
 * and nothing on it is changed.
 */
#include "providers/history_repair.h"

#include <QSet>
#include <algorithm>

#include "providers/history_paths.h"
#include "utils/paths.h"

namespace drovel::app {

namespace {

const QLatin1String kDocuments("/Documents");
const QLatin1String kSandbox("sandbox:");

QString toNative(QString rest) {
  rest.replace(u'/', paths::kNativeSeparator);
  return rest;
}

// The documents root's sibling "Library" folder.
QString libraryRoot(const QString& root) {
  // `root` must end in "/Documents", as the result of documentsRoot does: "/v/App/Documents" loses
  // its last 10 characters and becomes "/v/App/Library" where the separator is "/".
  return root.left(root.size() - kDocuments.size()) + paths::kNativeSeparator + QStringLiteral("Library");
}

// A missing or blank path counts as not existing, and the probe isn't asked about it.
bool existing(FileProbe& probe, const std::optional<QString>& path) {
  return path && !path->trimmed().isEmpty() && probe.exists(*path);
}

// The first file of `folder` whose name has the stem of `name`.
std::optional<QString> firstByStem(FileProbe& probe, const QString& folder, const QString& name) {
  const QString stem = paths::stem(name);
  if (stem.trimmed().isEmpty()) return std::nullopt;
  const auto entries = probe.list(folder);
  if (!entries) return std::nullopt;
  for (const DirEntry& e : *entries) {
    // Folders are passed over; with several matches the order of the probe's listing decides.
    if (!e.isFolder && paths::stem(e.name) == stem) return e.path;
  }
  return std::nullopt;
}

// `folder` joined with `name` when that exists, else the first file there
// with the name's stem.
std::optional<QString> findInFolder(FileProbe& probe, const QString& folder, const QString& name) {
  const QString direct = paths::join(folder, name);
  if (probe.exists(direct)) return direct;
  return firstByStem(probe, folder, name);
}

// The order is the order of search: the download folder first, then "Downloads" under the
// documents root, that root itself and its "Library" sibling. Without a documents root only the
// first can remain.
QStringList candidateRoots(const QString& downloadDir, FileProbe& probe) {
  QStringList out;
  auto add = [&out](const QString& p) {
    if (!out.contains(p)) out.append(p);
  };
  // The download folder is passed as the path too, so a folder that no longer exists can itself be
  // moved to the current root.
  const auto rerooted = rehydrateSandboxPath(downloadDir, downloadDir, probe);
  if (rerooted && !rerooted->trimmed().isEmpty() && *rerooted != QLatin1String("downloads")) add(*rerooted);
  if (const auto root = documentsRoot(downloadDir)) {
    add(paths::join(*root, QStringLiteral("Downloads")));
    add(*root);
    add(libraryRoot(*root));
  }
  return out;
}

// The folder that holds all of `paths`: for one path the path itself when
// it is a folder, its parent when it is a file; for several the folder
// components they share.
std::optional<QString> sharedFolder(const QStringList& input, FileProbe& probe) {
  if (input.isEmpty()) return std::nullopt;
  if (input.size() == 1) {
    const QString& p = input.first();
    switch (probe.type(p)) {
      case PathType::Folder:
        return p;
      case PathType::File:
        return history_paths::parentFolder(paths::comparisonForm(p));
      default:
        return std::nullopt;
    }
  }
  QStringList folders;
  for (const QString& p : input) {
    const QString n = history_paths::normalize(p);
    if (n.isEmpty()) continue;
    // The probe gets the path as stored, while the list gets the normalised form that commonFolder
    // can split.
    folders.append(probe.isFolder(p) ? n : history_paths::parentFolder(n));
  }
  if (folders.isEmpty()) return std::nullopt;
  if (auto common = history_paths::commonFolder(folders)) return common;
  // With no shared component, the parent of the first path stands in for a common folder.
  return history_paths::parentFolder(history_paths::normalize(input.first()));
}

}  // namespace

std::optional<QString> documentsRoot(const QString& downloadDir) {
  const QString n = history_paths::normalize(downloadDir);
  if (n.isEmpty()) return std::nullopt;
  // The first match counts: in "/v/App/Documents/Downloads" it is at index 6, so 16 characters are
  // kept, giving "/v/App/Documents".
  const qsizetype i = n.indexOf(kDocuments);
  if (i < 0) return std::nullopt;
  return n.left(i + kDocuments.size());
}

std::optional<QString> rehydrateSandboxPath(const std::optional<QString>& path, const QString& downloadDir,
                                            FileProbe& probe) {
  if (!path || path->trimmed().isEmpty()) return path;
  const QString trimmed = path->trimmed();
  const auto root = documentsRoot(downloadDir);
  if (trimmed.startsWith(kSandbox)) {
    if (!root) return trimmed;
    // The remainder is appended without a join, so it brings its own separator: "sandbox:/a.txt"
    // becomes the root followed by "/a.txt". Whether the result exists isn't checked here.
    return *root + toNative(trimmed.mid(kSandbox.size()));
  }
  // A path that still exists is left alone, even when it lies outside the current documents root.
  if (root && !probe.exists(trimmed)) {
    const QString n = paths::comparisonForm(trimmed);
    struct Marker {
      QLatin1String text;
      int kind;
    };
    static const Marker markers[] = {
        {QLatin1String("/Documents/"), 0}, {QLatin1String("/Library/"), 1}, {QLatin1String("/Downloads/"), 2}};
    // Markers are tried in table order until a candidate exists. "/old/Documents/Downloads/a.txt"
    // is looked for as "Downloads/a.txt" under the documents root, then as "a.txt" in the download
    // folder.
    for (const Marker& m : markers) {
      const qsizetype i = n.indexOf(m.text);
      if (i < 0) continue;
      const QString rest = toNative(n.mid(i + m.text.size()));
      QString base;
      switch (m.kind) {
        case 0:
          base = *root;
          break;
        case 1:
          base = libraryRoot(*root);
          break;
        default:
          base = downloadDir.trimmed();
          break;
      }
      const QString candidate = rest.isEmpty() ? base : paths::join(base, rest);
      if (probe.exists(candidate)) return candidate;
    }
  }
  // The result may still point to nothing, so callers have to check that it exists.
  return trimmed;
}

RecentTransferResult repairRecentTransferResult(const RecentTransferResult& entry, const QString& downloadDir,
                                                FileProbe& probe) {
  const auto storedOpen = rehydrateSandboxPath(entry.openPath, downloadDir, probe);
  const auto storedReveal = rehydrateSandboxPath(entry.revealPath, downloadDir, probe);

  // Root paths.
  QStringList roots;
  // Two stored paths can be moved to the same place, so duplicates are dropped after rehydration.
  QSet<QString> seen;
  auto addRoot = [&](const QString& p) {
    if (p.trimmed().isEmpty() || seen.contains(p)) return;
    seen.insert(p);
    roots.append(p);
  };
  for (const QString& stored : entry.rootPaths) {
    const auto r = rehydrateSandboxPath(stored, downloadDir, probe);
    if (existing(probe, r)) addRoot(*r);
  }
  // Only when no stored root survived are the roots rebuilt, from the open path and from the
  // recorded names inside the reveal folder.
  if (roots.isEmpty()) {
    if (existing(probe, storedOpen)) addRoot(*storedOpen);
    if (storedReveal && probe.isFolder(*storedReveal)) {
      for (const QString& name : entry.topLevelNames) {
        if (name.trimmed().isEmpty()) continue;
        const QString direct = paths::join(*storedReveal, name);
        if (probe.exists(direct)) {
          addRoot(direct);
          // An exact match ends the work for this name; otherwise every file with the same stem is
          // added, not just the first.
          continue;
        }
        const QString stem = paths::stem(name);
        if (const auto entries = probe.list(*storedReveal)) {
          for (const DirEntry& e : *entries) {
            if (!e.isFolder && paths::stem(e.name) == stem) addRoot(e.path);
          }
        }
      }
    }
  }
  // Sorting makes the result independent of the order in which the probe lists a folder.
  std::sort(roots.begin(), roots.end());

  // Open path.
  std::optional<QString> open;
  if (entry.direction == Direction::Send) {
    // For a sent entry the open path is only rehydrated; no other file is searched for in its
    // place.
    open = storedOpen;
  } else {
    const auto name = history_paths::onlyName(entry.topLevelNames);
    // A single surviving root takes precedence over the stored open path, even when that one
    // exists too.
    if (roots.size() == 1 && probe.exists(roots.first())) {
      open = roots.first();
    } else if (existing(probe, storedOpen)) {
      open = storedOpen;
    } else {
      if (storedReveal && !storedReveal->trimmed().isEmpty()) {
        const PathType t = probe.type(*storedReveal);
        if (t == PathType::File) {
          open = storedReveal;
        } else if (t == PathType::Folder && name) {
          open = findInFolder(probe, *storedReveal, *name);
        }
      }
      // The wider search needs exactly one recorded name, since with several there is no telling
      // which to open.
      if (!open && name) {
        for (const QString& root : candidateRoots(downloadDir, probe)) {
          open = findInFolder(probe, root, *name);
          if (open) break;
        }
      }
      // When nothing was found the stored path is kept, so the entry doesn't lose it.
      if (!open) open = storedOpen;
    }
  }

  // Reveal path.
  std::optional<QString> reveal;
  if (auto shared = sharedFolder(roots, probe); shared && !roots.isEmpty() && probe.exists(*shared)) {
    reveal = shared;
  } else if (existing(probe, storedReveal)) {
    reveal = storedReveal;
  } else if (!existing(probe, open)) {
    // With neither a reveal path nor an open path on disk, the text is kept exactly as stored,
    // without rehydration.
    reveal = entry.revealPath;
  } else if (probe.isFolder(*open)) {
    reveal = open;
  } else {
    reveal = history_paths::parentFolder(paths::comparisonForm(*open));
  }

  if (roots == entry.rootPaths && open == storedOpen && reveal == storedReveal) return entry;
  RecentTransferResult out = entry;
  out.rootPaths = roots;
  out.openPath = open;
  out.revealPath = reveal;
  return out;
}

}  // namespace drovel::app
