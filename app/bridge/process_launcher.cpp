#include "bridge/process_launcher.h"

#include <QProcess>
#include <QProcessEnvironment>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace drovel::app {

QtChildProcess::QtChildProcess(QProcess* process) : m_process(process), m_pid(process->processId()) {
  connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    m_exitCode = status == QProcess::CrashExit ? -code : code;
    emit exited(*m_exitCode);
  });
}

QtChildProcess::~QtChildProcess() {
  m_process->disconnect(this);
  if (m_process->state() != QProcess::NotRunning) {
    // Deleting a QProcess kills its child; the daemon must go on running,
    // so the object is left behind on purpose.
    return;
  }
  delete m_process;
}

bool QtChildProcess::isRunning() const { return !m_exitCode && m_process->state() != QProcess::NotRunning; }

qint64 QtChildProcess::pid() const { return m_pid; }

void QtChildProcess::kill() {
  if (m_process->state() != QProcess::NotRunning) m_process->kill();
}

std::unique_ptr<ChildProcess> QtProcessLauncher::start(const LaunchSpec& spec, QString* error) {
  auto* p = new QProcess();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : spec.extraEnv) env.insert(k, v);
  p->setProcessEnvironment(env);
  if (!spec.workingDir.isEmpty()) p->setWorkingDirectory(spec.workingDir);
  if (spec.logFile.isEmpty()) {
    p->setProcessChannelMode(QProcess::ForwardedChannels);
  } else {
    p->setStandardOutputFile(spec.logFile, QIODevice::Append);
    p->setStandardErrorFile(spec.logFile, QIODevice::Append);
  }
  p->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
  p->setChildProcessModifier([] { ::setsid(); });
#endif
  p->start(spec.program, spec.arguments, QIODevice::ReadOnly);
  if (!p->waitForStarted(-1)) {
    if (error) *error = p->errorString();
    delete p;
    return nullptr;
  }
  return std::make_unique<QtChildProcess>(p);
}

}  // namespace drovel::app
