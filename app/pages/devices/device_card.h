#pragma once
// What one peer's card shows, decided in C++: DeviceCardView holds every
// text, tone, glyph name and block flag of the card, built from the peer,
// its binding snapshot (device_binding.h), the texts of the active
// language and the time of the build. The QML card only draws it, turning
// each tone (theme/tone.h) into its colour.
#include <QCoreApplication>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <optional>

#include "bridge/models.h"
#include "pages/devices/device_binding.h"

namespace drovel::app {

// The card's texts in the active language, looked up once per language
// (QCoreApplication::translate, context "DeviceCard").
struct DeviceCardTexts {
  QString unknownDevice;
  QString trustedOffline;
  QString connectionLost;
  QString transferFailed;
  QString retry;
  QString dismiss;
  QString viewDetails;
  QString resume;
  QString pause;
  QString cancel;
  QString selectFiles;
  QString sendText;
  QString removeTrust;
  QString trustDevice;
  QString transferring;
  QString receiving;
  QString finalizing;
  QString verifying;
  QString waitingForConfirmation;
  QString waitingForPeer;
  QString scanning;
  QString discovered;    // "%1 discovered"
  QString hintBatch;
  QString hintScanning;  // "... total: %1."
  QString hintSmallFiles;
  QString hintThroughput;
  QString peerDeclined;
  QString peerNoConfirm;

  static DeviceCardTexts current();
  bool operator==(const DeviceCardTexts&) const = default;
};

// "3 files", "1 folder": counts with the active language's plural forms.
QString fileCountText(qint64 n);
QString folderCountText(qint64 n);

// The daemon's failure text as the user reads it: a refusal by the peer
// and a peer that did not answer in time get texts of their own, any other
// text comes back unchanged.
QString localizeTransferFailure(const QString& message, const DeviceCardTexts& texts);

// The advisory line of a running transfer; none when nothing applies.
std::optional<QString> transferHint(const std::optional<TransferProgress>& progress,
                                    const QList<TransferProgress>& fileItems, const DeviceCardTexts& texts);

// The text of the progress block.
QString progressLabel(const std::optional<TransferProgress>& progress, const std::optional<Session>& activeSession,
                      const DeviceCardTexts& texts);
bool shouldShowIndeterminateProgress(const std::optional<TransferProgress>& progress,
                                     const std::optional<Session>& activeSession);
// None for an indeterminate bar without a size.
std::optional<double> progressValue(const std::optional<TransferProgress>& progress);
QString loadingTooltip(const std::optional<SessionState>& action, const DeviceCardTexts& texts);
// A Material icon name from the lower-cased platform text.
QString platformGlyph(const QString& platform);
// The status dot's tone: neutral for a lost connection or an offline
// peer, else online, recent or neutral by the time since it was seen.
QString statusDotTone(const Device& device, bool connectionLost, const QDateTime& now);

struct DeviceCardView {
  Q_GADGET
  Q_PROPERTY(QString key MEMBER key)
  // header
  Q_PROPERTY(QString platformGlyph MEMBER platformGlyph)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString dotTone MEMBER dotTone)
  Q_PROPERTY(bool showAddress MEMBER showAddress)
  Q_PROPERTY(QString address MEMBER address)
  Q_PROPERTY(bool showVerifiedMark MEMBER showVerifiedMark)
  Q_PROPERTY(QString verifiedMarkTone MEMBER verifiedMarkTone)
  Q_PROPERTY(bool showOfflineText MEMBER showOfflineText)
  Q_PROPERTY(QString offlineText MEMBER offlineText)
  Q_PROPERTY(bool showChevron MEMBER showChevron)
  Q_PROPERTY(bool tappable MEMBER tappable)
  Q_PROPERTY(bool canLongPress MEMBER canLongPress)
  // failure block
  Q_PROPERTY(bool showFailure MEMBER showFailure)
  Q_PROPERTY(bool connectionLost MEMBER connectionLost)
  Q_PROPERTY(QString failureGlyph MEMBER failureGlyph)
  Q_PROPERTY(QString failureTitle MEMBER failureTitle)
  Q_PROPERTY(QString failureMessage MEMBER failureMessage)
  Q_PROPERTY(bool showRetryBar MEMBER showRetryBar)
  Q_PROPERTY(double retryRatio MEMBER retryRatio)
  Q_PROPERTY(QString retryText MEMBER retryText)
  Q_PROPERTY(QString dismissText MEMBER dismissText)
  // the information row of either block
  Q_PROPERTY(QString hintText MEMBER hintText)
  // progress block
  Q_PROPERTY(bool showProgress MEMBER showProgress)
  Q_PROPERTY(QString progressLabel MEMBER progressLabel)
  Q_PROPERTY(bool showViewDetails MEMBER showViewDetails)
  Q_PROPERTY(QString viewDetailsText MEMBER viewDetailsText)
  Q_PROPERTY(bool showSessionControls MEMBER showSessionControls)
  Q_PROPERTY(bool controlLoading MEMBER controlLoading)
  Q_PROPERTY(QString loadingTooltip MEMBER loadingTooltip)
  Q_PROPERTY(bool controlResumes MEMBER controlResumes)
  Q_PROPERTY(QString controlText MEMBER controlText)
  Q_PROPERTY(QString cancelText MEMBER cancelText)
  Q_PROPERTY(bool indeterminate MEMBER indeterminate)
  Q_PROPERTY(double progressValue MEMBER progressValue)
  // action row
  Q_PROPERTY(bool showActions MEMBER showActions)
  Q_PROPERTY(QString selectFilesText MEMBER selectFilesText)
  Q_PROPERTY(QString sendTextText MEMBER sendTextText)
  Q_PROPERTY(bool showTrustToggle MEMBER showTrustToggle)
  Q_PROPERTY(bool trusted MEMBER trusted)
  Q_PROPERTY(QString trustTooltip MEMBER trustTooltip)
  Q_PROPERTY(QString trustTone MEMBER trustTone)
  // the card in multi-select mode
  Q_PROPERTY(QString selectName MEMBER selectName)
  Q_PROPERTY(QString selectAddress MEMBER selectAddress)
  Q_PROPERTY(bool offline MEMBER offline)

 public:
  QString key;
  QString platformGlyph;
  QString name;
  QString dotTone;
  bool showAddress = false;
  QString address;
  bool showVerifiedMark = false;
  QString verifiedMarkTone;
  bool showOfflineText = false;
  QString offlineText;
  bool showChevron = false;
  bool tappable = false;
  bool canLongPress = true;

  bool showFailure = false;
  bool connectionLost = false;
  QString failureGlyph;
  QString failureTitle;
  QString failureMessage;
  bool showRetryBar = false;
  double retryRatio = 0.0;
  QString retryText;
  QString dismissText;

  QString hintText;

  bool showProgress = false;
  QString progressLabel;
  bool showViewDetails = false;
  QString viewDetailsText;
  bool showSessionControls = false;
  bool controlLoading = false;
  QString loadingTooltip;
  bool controlResumes = false;
  QString controlText;
  QString cancelText;
  bool indeterminate = false;
  double progressValue = 0.0;

  bool showActions = false;
  QString selectFilesText;
  QString sendTextText;
  bool showTrustToggle = false;
  bool trusted = false;
  QString trustTooltip;
  QString trustTone;

  QString selectName;
  QString selectAddress;
  bool offline = false;

  bool operator==(const DeviceCardView&) const = default;
};

// The card of `device` with its snapshot; `now` decides the status dot. A
// tap opens the connect-code sheet only for a trusted peer that is offline
// while nothing runs with it (`tappable`).
DeviceCardView deviceCardView(const Device& device, const DeviceCardSnapshot& snapshot, const DeviceCardTexts& texts,
                              const QDateTime& now);

// The card while the own daemon does not answer: nothing is known of the
// peer's presence, so its dot and verified mark turn neutral (what it last
// knew is not shown as "online").
void markPresenceUnknown(DeviceCardView& view);

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::DeviceCardView)
