// The temporary folder of one run of a test program. It becomes the
// program's temporary folder (TMPDIR; TMP and TEMP on Windows), so every
// QTemporaryDir, QTemporaryFile and helper process of the tests makes its
// files inside it and one removal takes them all. It is removed when the
// object goes, which covers a passing or failing run. A run that never gets
// there (a crash, an abort, SIGKILL from CTest's timeout, which kills the
// whole process tree) is covered on Linux by a small watcher process outside
// that tree: it waits for the program to end and then removes the folder.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace drovel::testsupport {

class RunFolder {
 public:
  // `name` starts the folder's name ("<name>-XXXXXX" in the temporary
  // folder the program was given). Make it before any thread starts: the
  // watcher is forked.
  explicit RunFolder(const QString& name);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // False if the folder could not be made; the program then keeps the
  // temporary folder it was given.
  bool isValid() const { return m_dir.isValid(); }
  QString path() const { return m_dir.path(); }

 private:
  QTemporaryDir m_dir;
  int m_watcherPipe = -1;
};

}  // namespace drovel::testsupport
