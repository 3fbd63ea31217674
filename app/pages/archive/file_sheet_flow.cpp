/*
 * Runs the file progress sheet's archive actions as coroutines. runFileSheetArchiveActions waits
 * for one choice, then opens, reveals or hands over to runFileSheetExtraction, which does not
 * depend on the sheet and can be started directly. The extraction asks the bridge at most twice
 * and turns the outcome into a note. Arguments are taken by value so that they live in the
 * coroutine frame across waits, but the navigator and the bridge are only borrowed and must
 * outlive the flow.
 */
#include "pages/archive/file_sheet_flow.h"

#include <QCoreApplication>
#include <algorithm>
#include <climits>

#include "navigation/navigator.h"
#include "utils/failures.h"

namespace drovel::app {

QCoro::Task<void> runFileSheetArchiveActions(FileSheetArchiveDeps deps, QString path, QPointer<QObject> owner) {
  Navigator* navigator = deps.navigator;
  if (!navigator || !owner) co_return;
  DrovelBridge& bridge = deps.bridge;
  const FileSheetTexts texts = deps.texts;

  QPointer<NavHandle> sheet = navigator->openSheet(QStringLiteral("qrc:/Drovel/widgets/ArchiveActionsSheet.qml"),
                                                   {{QStringLiteral("openText"), texts.open},
                                                    {QStringLiteral("extractText"), texts.extractArchive},
                                                    {QStringLiteral("revealText"), texts.openFolder}});
  if (!sheet) co_return;
  const QVariant answer = co_await sheet->result();
  if (!owner) co_return;
  // An invalid answer converts to an empty text, matches no row and ends the flow at the last
  // check.
  const QString choice = answer.toString();

  // Opening and revealing report nothing, also on failure.
  if (choice == QLatin1String("open")) {
    QCoro::Task<void> opening = ignoreFailure(bridge.openPath(path));
    co_await std::move(opening);
    co_return;
  }
  if (choice == QLatin1String("reveal")) {
    QCoro::Task<void> revealing = ignoreFailure(bridge.revealPath(path));
    co_await std::move(revealing);
    co_return;
  }
  if (choice != QLatin1String("extract")) co_return;
  QCoro::Task<void> extracting = runFileSheetExtraction(std::move(deps), path, owner);
  co_await std::move(extracting);
}

QCoro::Task<void> runFileSheetExtraction(FileSheetArchiveDeps deps, QString path, QPointer<QObject> owner) {
  Navigator* navigator = deps.navigator;
  if (!navigator || !owner) co_return;
  DrovelBridge& bridge = deps.bridge;
  const FileSheetTexts texts = deps.texts;

  // An error wins over a count. A cancelled extraction shows nothing, while other errors are
  // appended to the failure text.
  auto report = [navigator, texts](const Json& result) {
    auto error = result.find("error");
    if (error != result.end() && !error->is_null()) {
      const QString text = jsonToText(*error);
      if (ExtractJobState::fromText(text) == ExtractJobState::Cancelled) return;
      navigator->showNote(texts.extractFailed + QStringLiteral(": ") + text);
      return;
    }
    auto count = result.find("count");
    // The plural lookup takes an int, so the count is clamped: -2 gives 0 and 3000000000 gives
    // INT_MAX. A missing or fractional count also reads as 0.
    const int n = count != result.end() && count->is_number_integer()
                      ? int(std::clamp<qint64>(count->get<qint64>(), 0, INT_MAX))
                      : 0;
    navigator->showNote(QCoreApplication::translate("FileProgressSheet", "Extracted %n file(s)", nullptr, n));
  };

  // One try without a password and, when the archive asks for one, one
  // more with the password the user gives.
  QString password;
  for (bool first = true;; first = false) {
    Json result;
    std::exception_ptr failure;
    try {
      QCoro::Task<Json> running = bridge.extractArchive(path, password);
      result = co_await std::move(running);
    } catch (...) {
      // The exception is kept, not reported here, so that the owner check below comes before
      // success and failure alike.
      failure = std::current_exception();
    }
    if (!owner) co_return;
    if (failure) {
      navigator->showNote(texts.extractFailed + QStringLiteral(": ") + errorText(failure));
      co_return;
    }
    auto error = result.find("error");
    const bool asksPassword =
        error != result.end() && error->is_string() &&
        ExtractJobState::fromText(fromStd(error->get<std::string>())) == ExtractJobState::PasswordRequired;
    // The first round goes on to the prompt only when a password is asked for. The second round
    // always ends here, so a wrong password shows as a failure note and does not prompt again.
    if (!first || !asksPassword) {
      report(result);
      co_return;
    }
    QPointer<NavHandle> prompt =
        navigator->openDialog(QStringLiteral("qrc:/Drovel/widgets/ArchivePasswordDialog.qml"),
                              {{QStringLiteral("title"), texts.passwordRequired},
                               {QStringLiteral("placeholder"), texts.enterPassword},
                               {QStringLiteral("cancelText"), texts.cancel},
                               {QStringLiteral("extractText"), texts.extractArchive}});
    if (!prompt) co_return;
    const QVariant answer = co_await prompt->result();
    if (!owner) co_return;
    // Cancel, dismissal and an empty text end it without a message. The
    // password lives only in this frame and the request.
    password = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
    // An empty password would also repeat the first request unchanged.
    if (password.isEmpty()) co_return;
  }
}

}  // namespace drovel::app
