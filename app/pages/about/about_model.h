#pragma once
// The about page: the remote configuration shown by about_view.h, rebuilt
// whenever the document or the language changes, and the taps on its rows.
//
// Links (link rows, the update card) open only as https, feedback rows
// only as a plain mailto address; anything else is copied instead, with
// the note "Text copied to clipboard", as is a link the system did not
// open.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "pages/about/about_view.h"
#include "providers/remote_config/remote_config_store.h"

namespace drovel::app {

class LanguageController;
class Navigator;

class AboutModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made when the page opens")

  Q_PROPERTY(QString appName READ appName NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString tagline READ tagline NOTIFY changed)
  Q_PROPERTY(bool showUpdate READ showUpdate NOTIFY changed)
  Q_PROPERTY(QString updateText READ updateText NOTIFY changed)
  Q_PROPERTY(QString announcement READ announcement NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)

 public:
  struct Deps {
    RemoteConfigStore& config;
    // The copy notes; may be null.
    Navigator* navigator = nullptr;
    // The language code; "en" when null.
    LanguageController* language = nullptr;
  };

  static constexpr int kNoteMs = 2000;

  // Starts the remote configuration (once per process).
  explicit AboutModel(Deps deps, QObject* parent = nullptr);

  const AboutView& view() const { return m_view; }
  QString appName() const { return m_view.appName; }
  QString version() const { return m_view.version; }
  QString tagline() const { return m_view.tagline; }
  bool showUpdate() const { return m_view.showUpdate; }
  QString updateText() const { return m_view.updateText; }
  QString announcement() const { return m_view.announcement; }
  bool loading() const { return m_view.loading; }
  QVariantList sections() const;

  // A row of a section (by index) was tapped.
  Q_INVOKABLE void tapItem(int section, int row);
  // The update card was tapped.
  Q_INVOKABLE void tapUpdate();

  // The row actions.
  void openLink(const QString& url);
  void sendFeedback(const QString& url);
  void copyText(const QString& text);

 signals:
  void changed();

 private:
  QString languageCode() const;
  void rebuild();

  Deps m_deps;
  AboutView m_view;
};

}  // namespace drovel::app
