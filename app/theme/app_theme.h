#pragma once
#include "utils/theme_mode.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

#include "theme/seed_roles_generated.h"

namespace drovel::app {

// One look of the window: the Material roles generated from its seed colour
// plus the colours the app sets itself. Built once per process, never
// changed afterwards.
struct ThemeColors {
  bool isDark = false;
  QColor seed;
  QColor pageBackground;       // pages and the top bar
  QColor card;
  QColor cardBorder;
  QColor navigationBar;        // the bottom navigation bar
  QColor navigationIndicator;  // the bar's selection pill: the seed, translucent
  QColor textFieldFill;
  QColor bottomSheet;
  SeedRoles roles;

  static const ThemeColors& lightTheme();
  static const ThemeColors& darkTheme();
};

// The theme object that QML reads every colour and measure from. It shows
// the light or the dark look according to `mode` (the settings' theme
// mode) and, for the system mode, the desktop's preference, and blends from
// one look to the other over `animationMs` so a switch is animated rather
// than a flash.
//
// QML reaches it from any item as an attached object: `AppTheme.primary`,
// `AppTheme.toneColor(card.dotTone)`. Every item of an engine reaches the
// theme installed for that engine (install()); an item of an engine
// without one reaches a light theme of the process's own, so a component
// loaded on its own still draws.
class AppTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("reached as an attached object, AppTheme.primary")
  QML_ATTACHED(AppTheme)

  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(int animationMs READ animationMs WRITE setAnimationMs NOTIFY animationMsChanged)

  Q_PROPERTY(QColor seed READ seed NOTIFY colorsChanged)
  Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY colorsChanged)
  Q_PROPERTY(QColor card READ card NOTIFY colorsChanged)
  Q_PROPERTY(QColor cardBorder READ cardBorder NOTIFY colorsChanged)
  Q_PROPERTY(QColor navigationBar READ navigationBar NOTIFY colorsChanged)
  Q_PROPERTY(QColor navigationIndicator READ navigationIndicator NOTIFY colorsChanged)
  Q_PROPERTY(QColor textFieldFill READ textFieldFill NOTIFY colorsChanged)
  Q_PROPERTY(QColor bottomSheet READ bottomSheet NOTIFY colorsChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY colorsChanged)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor inversePrimary READ inversePrimary NOTIFY colorsChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY colorsChanged)
  Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY colorsChanged)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY colorsChanged)
  Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY colorsChanged)
  Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor error READ error NOTIFY colorsChanged)
  Q_PROPERTY(QColor onError READ onError NOTIFY colorsChanged)
  Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor background READ background NOTIFY colorsChanged)
  Q_PROPERTY(QColor onBackground READ onBackground NOTIFY colorsChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceVariant READ surfaceVariant NOTIFY colorsChanged)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceDim READ surfaceDim NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceBright READ surfaceBright NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY colorsChanged)
  Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY colorsChanged)
  Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface NOTIFY colorsChanged)
  Q_PROPERTY(QColor surfaceTint READ surfaceTint NOTIFY colorsChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY colorsChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY colorsChanged)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY colorsChanged)
  Q_PROPERTY(QColor scrim READ scrim NOTIFY colorsChanged)

  // Status colours shared by the screens, the same in both looks.
  Q_PROPERTY(QColor statusSuccess READ statusSuccess CONSTANT)
  Q_PROPERTY(QColor statusWarning READ statusWarning CONSTANT)
  Q_PROPERTY(QColor statusError READ statusError CONSTANT)
  Q_PROPERTY(QColor statusNeutral READ statusNeutral CONSTANT)
  Q_PROPERTY(QColor statusProgress READ statusProgress CONSTANT)
  // The device card's own: a peer seen lately or trusted, a peer seen a
  // while ago, and the orange of a lost connection and of advice, with the
  // darker orange of its text.
  Q_PROPERTY(QColor statusOnline READ statusOnline CONSTANT)
  Q_PROPERTY(QColor statusRecent READ statusRecent CONSTANT)
  Q_PROPERTY(QColor statusCaution READ statusCaution CONSTANT)
  Q_PROPERTY(QColor statusCautionText READ statusCautionText CONSTANT)
  // Text on a status colour.
  Q_PROPERTY(QColor onStatus READ onStatus CONSTANT)
  // The ground of a QR code: white in both looks, so any camera reads it.
  Q_PROPERTY(QColor qrBackground READ qrBackground CONSTANT)
  // Full-screen media (the live-photo player): black ground, white text
  // and icons, in both looks.
  Q_PROPERTY(QColor mediaBackground READ mediaBackground CONSTANT)
  Q_PROPERTY(QColor onMedia READ onMedia CONSTANT)

  // Measures, in logical pixels.
  Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
  Q_PROPERTY(int cardMarginHorizontal READ cardMarginHorizontal CONSTANT)
  Q_PROPERTY(int cardMarginVertical READ cardMarginVertical CONSTANT)
  Q_PROPERTY(int buttonRadius READ buttonRadius CONSTANT)
  Q_PROPERTY(int buttonMinHeight READ buttonMinHeight CONSTANT)
  Q_PROPERTY(int textFieldRadius READ textFieldRadius CONSTANT)
  Q_PROPERTY(int textFieldPaddingHorizontal READ textFieldPaddingHorizontal CONSTANT)
  Q_PROPERTY(int textFieldPaddingVertical READ textFieldPaddingVertical CONSTANT)
  Q_PROPERTY(int navigationBarHeight READ navigationBarHeight CONSTANT)
  Q_PROPERTY(int navigationRailWidth READ navigationRailWidth CONSTANT)
  Q_PROPERTY(int sheetRadius READ sheetRadius CONSTANT)
  Q_PROPERTY(int railMinWindowWidth READ railMinWindowWidth CONSTANT)

 public:
  explicit AppTheme(QObject* parent = nullptr);

  // The theme that `object`'s QML reaches as `AppTheme` (see above).
  static AppTheme* qmlAttachedProperties(QObject* object);
  // Makes `theme` the one that every item of `engine` reaches; it must
  // outlive the engine's items. Null removes it.
  static void install(QQmlEngine* engine, AppTheme* theme);

  ThemeMode mode() const { return mode_; }
  void setMode(ThemeMode mode);

  // The look of the first frame: the stored mode and the desktop's
  // preference at once, with no blend (a dark start never shows the light
  // look first); only later changes blend.
  void showFirstLook(ThemeMode mode, bool systemDark);

  // The desktop's preference, used while the mode is "system".
  bool systemDark() const { return systemDark_; }
  void setSystemDark(bool dark);

  // The look being shown (or blended to).
  bool dark() const { return target_->isDark; }
  const ThemeColors& colors() const { return *target_; }

  // `color` with its alpha replaced: the translucent state layers of QML.
  Q_INVOKABLE QColor withAlpha(const QColor& color, qreal alpha) const {
    QColor c = color;
    c.setAlphaF(float(qBound(0.0, alpha, 1.0)));
    return c;
  }

  int animationMs() const { return animationMs_; }
  void setAnimationMs(int ms);

  QColor seed() const { return blend(&ThemeColors::seed); }
  QColor pageBackground() const { return blend(&ThemeColors::pageBackground); }
  QColor card() const { return blend(&ThemeColors::card); }
  QColor cardBorder() const { return blend(&ThemeColors::cardBorder); }
  QColor navigationBar() const { return blend(&ThemeColors::navigationBar); }
  QColor navigationIndicator() const { return blend(&ThemeColors::navigationIndicator); }
  QColor textFieldFill() const { return blend(&ThemeColors::textFieldFill); }
  QColor bottomSheet() const { return blend(&ThemeColors::bottomSheet); }
  QColor primary() const { return blend(&SeedRoles::primary); }
  QColor onPrimary() const { return blend(&SeedRoles::onPrimary); }
  QColor primaryContainer() const { return blend(&SeedRoles::primaryContainer); }
  QColor onPrimaryContainer() const { return blend(&SeedRoles::onPrimaryContainer); }
  QColor inversePrimary() const { return blend(&SeedRoles::inversePrimary); }
  QColor secondary() const { return blend(&SeedRoles::secondary); }
  QColor onSecondary() const { return blend(&SeedRoles::onSecondary); }
  QColor secondaryContainer() const { return blend(&SeedRoles::secondaryContainer); }
  QColor onSecondaryContainer() const { return blend(&SeedRoles::onSecondaryContainer); }
  QColor tertiary() const { return blend(&SeedRoles::tertiary); }
  QColor onTertiary() const { return blend(&SeedRoles::onTertiary); }
  QColor tertiaryContainer() const { return blend(&SeedRoles::tertiaryContainer); }
  QColor onTertiaryContainer() const { return blend(&SeedRoles::onTertiaryContainer); }
  QColor error() const { return blend(&SeedRoles::error); }
  QColor onError() const { return blend(&SeedRoles::onError); }
  QColor errorContainer() const { return blend(&SeedRoles::errorContainer); }
  QColor onErrorContainer() const { return blend(&SeedRoles::onErrorContainer); }
  QColor background() const { return blend(&SeedRoles::background); }
  QColor onBackground() const { return blend(&SeedRoles::onBackground); }
  QColor surface() const { return blend(&SeedRoles::surface); }
  QColor onSurface() const { return blend(&SeedRoles::onSurface); }
  QColor surfaceVariant() const { return blend(&SeedRoles::surfaceVariant); }
  QColor onSurfaceVariant() const { return blend(&SeedRoles::onSurfaceVariant); }
  QColor surfaceDim() const { return blend(&SeedRoles::surfaceDim); }
  QColor surfaceBright() const { return blend(&SeedRoles::surfaceBright); }
  QColor surfaceContainerLowest() const { return blend(&SeedRoles::surfaceContainerLowest); }
  QColor surfaceContainerLow() const { return blend(&SeedRoles::surfaceContainerLow); }
  QColor surfaceContainer() const { return blend(&SeedRoles::surfaceContainer); }
  QColor surfaceContainerHigh() const { return blend(&SeedRoles::surfaceContainerHigh); }
  QColor surfaceContainerHighest() const { return blend(&SeedRoles::surfaceContainerHighest); }
  QColor inverseSurface() const { return blend(&SeedRoles::inverseSurface); }
  QColor inverseOnSurface() const { return blend(&SeedRoles::inverseOnSurface); }
  QColor surfaceTint() const { return blend(&SeedRoles::surfaceTint); }
  QColor outline() const { return blend(&SeedRoles::outline); }
  QColor outlineVariant() const { return blend(&SeedRoles::outlineVariant); }
  QColor shadow() const { return blend(&SeedRoles::shadow); }
  QColor scrim() const { return blend(&SeedRoles::scrim); }

  static QColor statusSuccess() { return QColor(0x0D, 0x9F, 0x6E); }
  static QColor statusWarning() { return QColor(0xF5, 0x9E, 0x0B); }
  static QColor statusError() { return QColor(0xDC, 0x35, 0x45); }
  static QColor statusNeutral() { return QColor(0x6B, 0x72, 0x80); }
  static QColor statusProgress() { return QColor(0x1B, 0x6E, 0xF3); }
  static QColor statusOnline() { return QColor(0x22, 0xC5, 0x5E); }
  static QColor statusRecent() { return QColor(0xFB, 0xBF, 0x24); }
  static QColor statusCaution() { return QColor(0xFF, 0x98, 0x00); }
  static QColor statusCautionText() { return QColor(0xEF, 0x6C, 0x00); }
  static QColor onStatus() { return QColor(0xFF, 0xFF, 0xFF); }
  static QColor qrBackground() { return QColor(0xFF, 0xFF, 0xFF); }
  static QColor mediaBackground() { return QColor(0x00, 0x00, 0x00); }
  static QColor onMedia() { return QColor(0xFF, 0xFF, 0xFF); }

  // The colour of a tone (tone.h); transparent for a name that is none.
  Q_INVOKABLE QColor toneColor(const QString& tone) const;

  static constexpr int kRailMinWindowWidth = 600;

  int cardRadius() const { return 16; }
  int cardMarginHorizontal() const { return 16; }
  int cardMarginVertical() const { return 6; }
  int buttonRadius() const { return 12; }
  int buttonMinHeight() const { return 48; }
  int textFieldRadius() const { return 12; }
  int textFieldPaddingHorizontal() const { return 16; }
  int textFieldPaddingVertical() const { return 14; }
  int navigationBarHeight() const { return 64; }
  int navigationRailWidth() const { return 80; }
  int sheetRadius() const { return 20; }
  int railMinWindowWidth() const { return kRailMinWindowWidth; }

 signals:
  void modeChanged();
  void darkChanged();
  void colorsChanged();
  void animationMsChanged();

 private:
  void update();
  QColor blend(QColor ThemeColors::*field) const;
  QColor blend(std::uint32_t SeedRoles::*field) const;
  QColor mix(const QColor& from, const QColor& to) const;


  ThemeMode mode_ = ThemeMode::System;
  bool systemDark_ = false;
  int animationMs_ = 200;
  const ThemeColors* from_;
  const ThemeColors* target_;
  qreal progress_ = 1.0;  // 0 shows from_, 1 shows target_
  QVariantAnimation animation_;
};

}  // namespace drovel::app
