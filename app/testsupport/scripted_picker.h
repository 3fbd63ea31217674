#pragma once
// A FilePicker that answers from a script: each pick takes the next answer
// queued for its kind (none = cancelled when the queue is empty) and is
// counted.
#include <QStringList>
#include <deque>
#include <optional>

#include "utils/file_picker.h"

namespace drovel::app::testing {

class ScriptedFilePicker : public FilePicker {
 public:
  void queueFiles(std::optional<QStringList> answer) { m_files.push_back(std::move(answer)); }
  void queueDirectory(std::optional<QString> answer) { m_dirs.push_back(std::move(answer)); }
  void clear() {
    m_files.clear();
    m_dirs.clear();
    filePicks = 0;
    directoryPicks = 0;
  }

  QCoro::Task<std::optional<QStringList>> pickFiles(bool) override {
    ++filePicks;
    if (m_files.empty()) co_return std::nullopt;
    std::optional<QStringList> a = m_files.front();
    m_files.pop_front();
    co_return a;
  }
  QCoro::Task<std::optional<QString>> pickDirectory(QString) override {
    ++directoryPicks;
    if (m_dirs.empty()) co_return std::nullopt;
    std::optional<QString> a = m_dirs.front();
    m_dirs.pop_front();
    co_return a;
  }

  int filePicks = 0;
  int directoryPicks = 0;

 private:
  std::deque<std::optional<QStringList>> m_files;
  std::deque<std::optional<QString>> m_dirs;
};

}  // namespace drovel::app::testing
