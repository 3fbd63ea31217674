/*
 * Holds the two fixed looks and the object that moves between them. A change of mode or desktop
 * preference goes through update(), which picks the wanted look, makes the old target the start of
 * the blend and runs an animation from 0 to 1. The colour getters read no stored result: they mix
 * the two looks at the current progress, so one colorsChanged signal makes QML read them all
 * again. A separate table maps engines to themes, and attached lookups from QML go through it.
 */
#include "theme/app_theme.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QHash>
#include <QPointer>
#include <QQmlEngine>

#include "theme/tone.h"

namespace drovel::app {

namespace {

QColor translucent(QColor c, qreal alpha) {
  c.setAlphaF(alpha);
  return c;
}

// The theme installed for each engine.
QHash<const QQmlEngine*, QPointer<AppTheme>>& installed() {
  // A guarded pointer reads as null once its theme is deleted, so a lookup then finds no theme
  // rather than a dangling one.
  static QHash<const QQmlEngine*, QPointer<AppTheme>> themes;
  return themes;
}

}  // namespace

const ThemeColors& ThemeColors::lightTheme() {
  static const ThemeColors colors = [] {
    ThemeColors c;
    c.isDark = false;
    c.seed = QColor(0x1B, 0x6E, 0xF3);
    c.pageBackground = QColor(0xFA, 0xFB, 0xFD);
    c.card = QColor(0xFF, 0xFF, 0xFF);
    c.cardBorder = QColor(0xE8, 0xEB, 0xF0);
    c.navigationBar = QColor(0xFF, 0xFF, 0xFF);
    // Reads c.seed, so the seed must be assigned first.
    c.navigationIndicator = translucent(c.seed, 0.12);
    c.textFieldFill = c.pageBackground;
    c.bottomSheet = QColor(0xFF, 0xFF, 0xFF);
    c.roles = kLightSeedRoles;
    return c;
  }();
  return colors;
}

const ThemeColors& ThemeColors::darkTheme() {
  static const ThemeColors colors = [] {
    ThemeColors c;
    c.isDark = true;
    c.seed = QColor(0x6B, 0xA3, 0xFF);
    c.pageBackground = QColor(0x11, 0x13, 0x18);
    c.card = QColor(0x1C, 0x1F, 0x26);
    c.cardBorder = QColor(0x2E, 0x31, 0x38);
    c.navigationBar = QColor(0x1C, 0x1F, 0x26);
    c.navigationIndicator = translucent(c.seed, 0.15);
    c.textFieldFill = c.pageBackground;
    c.bottomSheet = QColor(0x1C, 0x1F, 0x26);
    c.roles = kDarkSeedRoles;
    return c;
  }();
  return colors;
}

AppTheme::AppTheme(QObject* parent)
    : QObject(parent), from_(&ThemeColors::lightTheme()), target_(&ThemeColors::lightTheme()) {
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setEasingCurve(QEasingCurve::InOutQuad);
  // Runs at each animation step; the value is already eased.
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toReal();
    emit colorsChanged();
  });
}

AppTheme* AppTheme::qmlAttachedProperties(QObject* object) {
  // Every item shares the one theme: the attached object is not owned by
  // the item it is attached to, and is never deleted with it.
  if (const QQmlEngine* engine = object ? qmlEngine(object) : nullptr) {
    if (AppTheme* theme = installed().value(engine)) return theme;
  }
  static QPointer<AppTheme> fallback;
  // Made on first need and again if the earlier one was deleted. The application object, when
  // there is one, owns it.
  if (!fallback) fallback = new AppTheme(QCoreApplication::instance());
  return fallback;
}

void AppTheme::install(QQmlEngine* engine, AppTheme* theme) {
  if (!engine) return;
  if (!theme) {
    installed().remove(engine);
    return;
  }
  if (!installed().contains(engine)) {
    // Without this, a new engine at the same address would find the old engine's theme. Replacing
    // a theme that is still listed adds no second connection.
    QObject::connect(engine, &QObject::destroyed, [engine] { installed().remove(engine); });
  }
  installed().insert(engine, theme);
}

QColor AppTheme::toneColor(const QString& tone) const {
  // Built once, on the first call; the status colours do not depend on the look, so the table
  // never goes stale.
  static const QHash<QString, QColor> colours = {
      {tone::kOk, statusSuccess()},         {tone::kBusy, statusProgress()},  {tone::kError, statusError()},
      {tone::kWarning, statusWarning()},    {tone::kNeutral, statusNeutral()}, {tone::kOnline, statusOnline()},
      {tone::kRecent, statusRecent()},      {tone::kCaution, statusCaution()},
  };
  return colours.value(tone, QColor(Qt::transparent));
}

void AppTheme::setMode(ThemeMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  // Sent even if the look stays, as when going from system on a dark desktop to dark.
  emit modeChanged();
  update();
}

void AppTheme::showFirstLook(ThemeMode mode, bool systemDark) {
  const int blend = animationMs_;
  // Written directly, so animationMsChanged is not sent for this passing zero. Light on a dark
  // desktop may turn dark and then light again here, both without a blend.
  animationMs_ = 0;
  setSystemDark(systemDark);
  setMode(mode);
  animationMs_ = blend;
}

void AppTheme::setSystemDark(bool dark) {
  if (dark == systemDark_) return;
  systemDark_ = dark;
  update();
}

void AppTheme::setAnimationMs(int ms) {
  ms = qMax(0, ms);
  if (ms == animationMs_) return;
  animationMs_ = ms;
  emit animationMsChanged();
}

void AppTheme::update() {
  const bool wantDark = mode_ == ThemeMode::Dark || (mode_ == ThemeMode::System && systemDark_);
  const ThemeColors* wanted = wantDark ? &ThemeColors::darkTheme() : &ThemeColors::lightTheme();
  // Each look is a single static object, so comparing addresses is enough.
  if (wanted == target_) return;

  // Turning back while a blend runs continues from the colour on screen:
  // with two looks, the reverse blend at 1 - progress shows the same colour.
  const qreal start = animation_.state() == QAbstractAnimation::Running ? 1.0 - progress_ : 0.0;
  // Stopped after its state was read above, because a stopped animation no longer counts as
  // running.
  animation_.stop();
  from_ = target_;
  target_ = wanted;
  emit darkChanged();

  if (animationMs_ == 0) {
    // No blend is running by now, so nothing moves progress_ off 1 afterwards.
    progress_ = 1.0;
    emit colorsChanged();
    return;
  }
  progress_ = start;
  // The way back takes the share of time that is left: turned at progress 0.25, start is 0.75 and
  // 200 ms becomes 50. At least 1 ms keeps the animation a real one.
  animation_.setDuration(qMax(1, int(animationMs_ * (1.0 - start))));
  animation_.setStartValue(start);
  animation_.start();
  emit colorsChanged();
}

QColor AppTheme::mix(const QColor& from, const QColor& to) const {
  // At the end the target is returned untouched, so no rounding from the float arithmetic remains.
  if (progress_ >= 1.0 || from == to) return to;
  const qreal t = progress_;
  return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                          float(from.greenF() + (to.greenF() - from.greenF()) * t),
                          float(from.blueF() + (to.blueF() - from.blueF()) * t),
                          float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

QColor AppTheme::blend(QColor ThemeColors::*field) const { return mix(from_->*field, target_->*field); }

QColor AppTheme::blend(std::uint32_t SeedRoles::*field) const {
  // The roles are packed 32-bit ARGB values; fromRgba keeps their alpha, where fromRgb would make
  // them opaque.
  return mix(QColor::fromRgba(from_->roles.*field), QColor::fromRgba(target_->roles.*field));
}

}  // namespace drovel::app
