/*
 * Pins the theme's colours and measures, then how mode, desktop preference and time move it
 * between looks, and how QML items reach it. QtTest runs a test that has a matching _data function
 * once per row of its table. Each test builds its own AppTheme, which starts in system mode on the
 * light look with a 200 ms blend. Tests of settled colours set that time to 0, so a switch is
 * complete when the setter returns. The blend tests keep it and rely on the QTRY macros to run the
 * event loop while they wait.
 */
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include "testsupport/test_main.h"
#include "theme/app_theme.h"
#include "theme/tone.h"

using drovel::app::AppTheme;
using drovel::app::ThemeColors;
using drovel::app::ThemeMode;

namespace {

// fromRgb ignores the top byte, so a six-digit value gives an opaque colour.
QColor rgb(quint32 hex) { return QColor::fromRgb(hex); }

// Gives the expected value of a translucent entry: 0.12 of 255 is 30.6, stored as alpha 31.
QColor rgbAlpha(quint32 hex, qreal alpha) {
  QColor c = QColor::fromRgb(hex);
  c.setAlphaF(float(alpha));
  return c;
}

}  // namespace

class AppThemeTest : public QObject {
  Q_OBJECT

 private slots:
  // The colours the app sets itself, exactly, and the seed roles that the
  // screens read most, pinned from the generated tonal-spot scheme.
  void looksHoldTheirColours_data() {
    QTest::addColumn<bool>("dark");
    // A byte array, because QObject::property() takes the name as a C string.
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QColor>("colour");

    // One entry holds both looks of a property and becomes two test rows below.
    const struct {
      const char* property;
      QColor light, dark;
    } rows[] = {
        {"seed", rgb(0x1B6EF3), rgb(0x6BA3FF)},
        {"pageBackground", rgb(0xFAFBFD), rgb(0x111318)},
        {"card", rgb(0xFFFFFF), rgb(0x1C1F26)},
        {"cardBorder", rgb(0xE8EBF0), rgb(0x2E3138)},
        {"navigationBar", rgb(0xFFFFFF), rgb(0x1C1F26)},
        {"navigationIndicator", rgbAlpha(0x1B6EF3, 0.12), rgbAlpha(0x6BA3FF, 0.15)},
        {"textFieldFill", rgb(0xFAFBFD), rgb(0x111318)},
        {"bottomSheet", rgb(0xFFFFFF), rgb(0x1C1F26)},
        {"primary", rgb(0x475D92), rgb(0xAAC7FF)},
        {"onPrimary", rgb(0xFFFFFF), rgb(0x0B305F)},
        {"secondaryContainer", rgb(0xDCE2F9), rgb(0x3E4759)},
        {"surface", rgb(0xFAF8FF), rgb(0x111318)},
        {"onSurface", rgb(0x1A1B20), rgb(0xE2E2E9)},
        {"onSurfaceVariant", rgb(0x44464F), rgb(0xC4C6D0)},
        {"outline", rgb(0x757780), rgb(0x8E9099)},
        {"outlineVariant", rgb(0xC5C6D0), rgb(0x44474E)},
        {"surfaceContainerHigh", rgb(0xE8E7EF), rgb(0x282A2F)},
        {"inverseSurface", rgb(0x2F3036), rgb(0xE2E2E9)},
        {"error", rgb(0xBA1A1A), rgb(0xFFB4AB)},
    };
    for (const auto& row : rows) {
      // The formatted name, such as "light card", tells which look failed.
      QTest::addRow("light %s", row.property) << false << QByteArray(row.property) << row.light;
      QTest::addRow("dark %s", row.property) << true << QByteArray(row.property) << row.dark;
    }
  }

  void looksHoldTheirColours() {
    QFETCH(bool, dark);
    QFETCH(QByteArray, property);
    QFETCH(QColor, colour);
    AppTheme theme;
    theme.setAnimationMs(0);
    // The dark rows switch the look; the light rows change the mode but stay on the look the theme
    // started with.
    theme.setMode(dark ? ThemeMode::Dark : ThemeMode::Light);
    QCOMPARE(theme.dark(), dark);
    // Read by name through the meta-object, so the Q_PROPERTY declaration is tested along with the
    // getter.
    const QColor actual = theme.property(property.constData()).value<QColor>();
    // An unknown property name gives an invalid colour; the message then names the property.
    QVERIFY2(actual.isValid(), property.constData());
    // The packed value includes alpha, which matters for the translucent navigationIndicator.
    QCOMPARE(actual.rgba(), colour.rgba());
  }

  void statusColoursAreTheSameInBothLooks() {
    AppTheme theme;
    theme.setAnimationMs(0);
    // Light comes first, so the second pass reads the colours after a real change of look.
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
      theme.setMode(mode);
      QCOMPARE(theme.property("statusSuccess").value<QColor>(), rgb(0x0D9F6E));
      QCOMPARE(theme.property("statusWarning").value<QColor>(), rgb(0xF59E0B));
      QCOMPARE(theme.property("statusError").value<QColor>(), rgb(0xDC3545));
      QCOMPARE(theme.property("statusNeutral").value<QColor>(), rgb(0x6B7280));
      QCOMPARE(theme.property("statusProgress").value<QColor>(), rgb(0x1B6EF3));
    }
  }

  void measures() {
    AppTheme theme;
    // The measures are constants, so they are read from a fresh theme with no mode set.
    QCOMPARE(theme.property("cardRadius").toInt(), 16);
    QCOMPARE(theme.property("cardMarginHorizontal").toInt(), 16);
    QCOMPARE(theme.property("cardMarginVertical").toInt(), 6);
    QCOMPARE(theme.property("buttonRadius").toInt(), 12);
    QCOMPARE(theme.property("buttonMinHeight").toInt(), 48);
    QCOMPARE(theme.property("textFieldRadius").toInt(), 12);
    QCOMPARE(theme.property("textFieldPaddingHorizontal").toInt(), 16);
    QCOMPARE(theme.property("textFieldPaddingVertical").toInt(), 14);
    QCOMPARE(theme.property("navigationBarHeight").toInt(), 64);
    QCOMPARE(theme.property("sheetRadius").toInt(), 20);
    QCOMPARE(theme.property("railMinWindowWidth").toInt(), 600);
  }

  void modeAndDesktopChooseTheLook_data() {
    QTest::addColumn<ThemeMode>("mode");
    QTest::addColumn<bool>("systemDark");
    QTest::addColumn<bool>("dark");
    QTest::newRow("system, light desktop") << ThemeMode::System << false << false;
    QTest::newRow("system, dark desktop") << ThemeMode::System << true << true;
    // In this row and the next, the explicit mode must win over the desktop's preference.
    QTest::newRow("light on a dark desktop") << ThemeMode::Light << true << false;
    QTest::newRow("dark on a light desktop") << ThemeMode::Dark << false << true;
  }

  void modeAndDesktopChooseTheLook() {
    QFETCH(ThemeMode, mode);
    QFETCH(bool, systemDark);
    QFETCH(bool, dark);
    AppTheme theme;
    theme.setAnimationMs(0);
    // The theme is still in system mode here, so a dark desktop turns it dark at once. For "light
    // on a dark desktop" setMode must then bring it back to light.
    theme.setSystemDark(systemDark);
    theme.setMode(mode);
    QCOMPARE(theme.dark(), dark);
    QCOMPARE(theme.mode(), mode);
    QCOMPARE(theme.pageBackground(), dark ? rgb(0x111318) : rgb(0xFAFBFD));
  }

  // The first look is the stored one at once (no blend from light on a dark
  // start); a later change still blends.
  void firstLookIsShownAtOnce_data() {
    QTest::addColumn<ThemeMode>("mode");
    QTest::addColumn<bool>("systemDark");
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << ThemeMode::Dark << false << true;
    QTest::newRow("system on a dark desktop") << ThemeMode::System << true << true;
    QTest::newRow("system on a light desktop") << ThemeMode::System << false << false;
    // The case that passes through the dark look inside showFirstLook() and must still end on
    // light with no blend left running.
    QTest::newRow("light on a dark desktop") << ThemeMode::Light << true << false;
  }

  void firstLookIsShownAtOnce() {
    QFETCH(ThemeMode, mode);
    QFETCH(bool, systemDark);
    QFETCH(bool, dark);
    AppTheme theme;
    // The blend time is left at 200 ms on purpose: showFirstLook() itself has to suppress the
    // blend.
    theme.showFirstLook(mode, systemDark);
    QCOMPARE(theme.dark(), dark);
    QCOMPARE(theme.pageBackground(), dark ? rgb(0x111318) : rgb(0xFAFBFD));
    // The time set aside during the first look must be back in force.
    QCOMPARE(theme.animationMs(), 200);
    theme.setMode(dark ? ThemeMode::Light : ThemeMode::Dark);
    // No event loop has run since setMode(), so the blend is still at progress 0.
    QCOMPARE(theme.pageBackground(), dark ? rgb(0x111318) : rgb(0xFAFBFD));  // blends from here
    // Animation steps need the event loop; QTRY_COMPARE runs it until the colour matches or its
    // timeout passes.
    QTRY_COMPARE(theme.pageBackground(), dark ? rgb(0xFAFBFD) : rgb(0x111318));
  }

  // A switch blends over the animation time and ends on the exact colours;
  // turning back half-way continues from the colour on screen.
  void switchIsAnimated() {
    AppTheme theme;
    QCOMPARE(theme.animationMs(), 200);
    QSignalSpy darkChanged(&theme, &AppTheme::darkChanged);
    theme.setMode(ThemeMode::Dark);
    // The signal comes when the switch begins, and dark() already tells the look being blended to.
    QCOMPARE(darkChanged.count(), 1);
    QVERIFY(theme.dark());
    QCOMPARE(theme.pageBackground(), rgb(0xFAFBFD));  // the blend starts from the old look
    QTRY_COMPARE(theme.pageBackground(), rgb(0x111318));

    theme.setMode(ThemeMode::Light);
    // Waits for a colour strictly between the two ends, so the next switch comes while the blend
    // is running.
    QTRY_VERIFY(theme.pageBackground() != rgb(0x111318) && theme.pageBackground() != rgb(0xFAFBFD));
    const QColor midway = theme.pageBackground();
    // The page's red is 17 in dark and 250 in light. Turned back at progress 0.25 towards light,
    // it stands at 17 + 233 * 0.25 = 75.25. The reverse blend starts at 0.75, where 250 - 233 *
    // 0.75 gives the same 75.25.
    theme.setMode(ThemeMode::Dark);
    const QColor afterTurn = theme.pageBackground();
    // One step of slack covers rounding, as the two colours are computed from opposite ends.
    QVERIFY2(qAbs(afterTurn.red() - midway.red()) <= 1 && qAbs(afterTurn.blue() - midway.blue()) <= 1,
             qPrintable(midway.name() + " -> " + afterTurn.name()));
    QTRY_COMPARE(theme.pageBackground(), rgb(0x111318));
  }

  // Each tone of the view-models has its colour, the same in both looks;
  // a name that is no tone is transparent.
  void tonesHaveTheirColours_data() {
    namespace tone = drovel::app::tone;
    QTest::addColumn<QString>("tone");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("ok") << tone::kOk << rgb(0x0D9F6E);
    QTest::newRow("busy") << tone::kBusy << rgb(0x1B6EF3);
    QTest::newRow("error") << tone::kError << rgb(0xDC3545);
    QTest::newRow("warning") << tone::kWarning << rgb(0xF59E0B);
    QTest::newRow("neutral") << tone::kNeutral << rgb(0x6B7280);
    QTest::newRow("online") << tone::kOnline << rgb(0x22C55E);
    QTest::newRow("recent") << tone::kRecent << rgb(0xFBBF24);
    QTest::newRow("caution") << tone::kCaution << rgb(0xFF9800);
    // A colour name is not a tone name, so the lookup finds nothing.
    QTest::newRow("no tone") << QStringLiteral("green") << QColor(Qt::transparent);
    QTest::newRow("empty") << QString() << QColor(Qt::transparent);
  }
  void tonesHaveTheirColours() {
    QFETCH(QString, tone);
    QFETCH(QColor, colour);
    AppTheme theme;
    theme.setAnimationMs(0);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
      theme.setMode(mode);
      // Compared with alpha, since transparent and opaque black differ in nothing else.
      QCOMPARE(theme.toneColor(tone).rgba(), colour.rgba());
    }
    // These two have no tone name, so they are checked through their properties.
    QCOMPARE(theme.property("statusCautionText").value<QColor>(), rgb(0xEF6C00));
    QCOMPARE(theme.property("onStatus").value<QColor>(), rgb(0xFFFFFF));
  }

  // QML reaches the theme installed for its engine as `AppTheme` from any
  // item, follows its look, and does not own it; an engine without one
  // reaches a light theme of its own.
  void qmlReachesTheInstalledTheme() {
    // The inner item checks that a nested item reaches the same theme as its parent, and the "ok"
    // binding calls an invokable rather than reading a property.
    const QByteArray qml = R"(
      import QtQuick
      import Drovel
      Item {
          property color page: AppTheme.pageBackground
          property color ok: AppTheme.toneColor("ok")
          property int radius: AppTheme.cardRadius
          Item { objectName: "inner"; property color page: AppTheme.pageBackground }
      })";
    QQmlEngine engine;
    AppTheme theme;
    theme.setAnimationMs(0);
    theme.setMode(ThemeMode::Dark);
    // Must come before create(), because the bindings look up their theme when they are first
    // evaluated.
    AppTheme::install(&engine, &theme);
    QQmlComponent component(&engine);
    // The QML text comes from the string; the url just gives the component a name and a base for
    // relative paths.
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/Themed.qml")));
    // create() hands the object to its caller, so the unique_ptr owns it.
    std::unique_ptr<QObject> item(component.create());
    QVERIFY2(item, qPrintable(component.errorString()));
    QCOMPARE(item->property("page").value<QColor>(), rgb(0x111318));
    QCOMPARE(item->property("ok").value<QColor>(), rgb(0x0D9F6E));
    QCOMPARE(item->property("radius").toInt(), 16);
    QCOMPARE(item->findChild<QObject*>("inner")->property("page").value<QColor>(), rgb(0x111318));
    theme.setMode(ThemeMode::Light);
    // The binding follows colorsChanged. With a zero blend time the new colour is there as soon as
    // setMode() returns.
    QCOMPARE(item->property("page").value<QColor>(), rgb(0xFAFBFD));
    QPointer<AppTheme> alive(&theme);
    item.reset();
    // The guarded pointer would be null had deleting the item deleted the theme too.
    QVERIFY(alive);

    QQmlEngine other;
    QQmlComponent plain(&other);
    plain.setData(qml, QUrl(QStringLiteral("qrc:/test/Themed.qml")));
    // No theme was installed for this engine, so its items get the process's fallback, which
    // starts on the light look.
    std::unique_ptr<QObject> unthemed(plain.create());
    QVERIFY2(unthemed, qPrintable(plain.errorString()));
    QCOMPARE(unthemed->property("page").value<QColor>(), rgb(0xFAFBFD));
    // Drops the entry while engine and theme are both alive. If a check above returns early, the
    // guarded pointer and the engine's destroyed signal clear it instead.
    AppTheme::install(&engine, nullptr);
  }

  void withAlphaKeepsTheColour() {
    AppTheme theme;
    const QColor c = theme.withAlpha(rgb(0x1B6EF3), 0.12);
    // rgb() leaves alpha out, so this compares the three colour channels alone.
    QCOMPARE(c.rgb(), rgb(0x1B6EF3).rgb());
    QCOMPARE(c.alpha(), 31);
  }
};

DROVEL_TEST_MAIN(AppThemeTest)
#include "app_theme_test.moc"
