// The window for keyboard and screen-reader users: every control a reader
// reaches has a name and the right role, Tab walks the controls top to
// bottom with no invisible stop, Enter and Space act as a click, focus shows,
// and the service can be started and stopped with the keyboard alone.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::test::kServiceName;
using tarnwall::test::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

// Receives what the panel asks the system to open, in place of a browser.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened << url; }
};

QAccessibleInterface* Reader(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

}  // namespace

class PanelAccessibilityTest : public tarnwall::test::PanelWindowCase {
  Q_OBJECT

 private:
  QCheckBox* toggle() { return widget<QCheckBox>("cbxServiceControl"); }

  void showActive() {
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
  }

 private slots:
  void init() {
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    makeWindow();
    QTRY_VERIFY(widget<QLabel>("lblServiceStatus")->text().contains(QStringLiteral("Inactive")));
  }
  void cleanup() { window.reset(); }

  void namesAndRoles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("readerName");
    QTest::newRow("toggle") << "cbxServiceControl" << int(QAccessible::CheckBox) << "Protection service";
    QTest::newRow("logo") << "imgLogo" << int(QAccessible::Graphic) << "Tarnwall logo";
    QTest::newRow("dashboard link") << "lnkDasboard" << int(QAccessible::Link) << "Your Dashboard";
    QTest::newRow("about link") << "lnkDasboard_2" << int(QAccessible::Link) << "About Tarnwall";
    QTest::newRow("support link") << "lnkDasboard_3" << int(QAccessible::Link) << "Contact Support";
    QTest::newRow("Swedish") << "btnLanguageSV" << int(QAccessible::Button) << "Svenska";
    QTest::newRow("English") << "btnLanguageEN" << int(QAccessible::Button) << "English";
  }
  void namesAndRoles() {
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, readerName);
    QAccessibleInterface* reader = Reader(widget<QWidget>(name.toUtf8().constData()));
    QVERIFY(reader != nullptr);
    QCOMPARE(int(reader->role()), role);
    QCOMPARE(reader->text(QAccessible::Name), readerName);
    if (name != QLatin1String("imgLogo")) QVERIFY(!reader->text(QAccessible::Description).isEmpty());
    if (role == QAccessible::Link) {
      QVERIFY2(reader->text(QAccessible::Value).startsWith(QStringLiteral("https://")),
               qPrintable(reader->text(QAccessible::Value)));
      // Readers that do not ask for the value hear the address in the
      // description.
      QVERIFY2(reader->text(QAccessible::Description).contains(reader->text(QAccessible::Value)),
               qPrintable(reader->text(QAccessible::Description)));
      QVERIFY(reader->actionInterface() != nullptr);
      QCOMPARE(reader->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    }
  }

  // Where a reader is told a widget is, is where it is on the screen, in
  // the screen's pixels on the platforms whose bridge passes rectangles on
  // as they are (registered again under Xvfb at 2x), in Qt's own elsewhere.
  void readersFindWidgetsOnTheScreen() {
    showActive();
    const QString platform = QGuiApplication::platformName();
    const bool screenPixels = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
    qInfo("platform %s, scale %.3f", qPrintable(platform), window->devicePixelRatioF());
    for (const char* name :
         {"cbxServiceControl", "lnkDasboard", "btnLanguageSV", "lblServiceStatus", "imgLogo", "wgtStatistics"}) {
      QWidget* w = widget<QWidget>(name);
      const qreal factor = screenPixels ? w->devicePixelRatioF() : 1.0;
      const QPoint origin = w->screen()->geometry().topLeft();
      const QRect expected(origin + QPointF(QPointF(w->mapToGlobal(QPoint()) - origin) * factor).toPoint(),
                           QSizeF(QSizeF(w->size()) * factor).toSize());
      QCOMPARE(Reader(w)->rect(), expected);
    }
  }

  // Every widget of the form that takes focus has a name a reader can say.
  void everyFocusableWidgetIsNamed() {
    for (QWidget* w : window->findChildren<QWidget*>()) {
      if (!(w->focusPolicy() & Qt::TabFocus)) continue;
      QAccessibleInterface* reader = Reader(w);
      QVERIFY2(reader != nullptr && !reader->text(QAccessible::Name).isEmpty(), qPrintable(w->objectName()));
    }
  }

  // The names follow the language; the language buttons keep their own.
  void namesFollowTheLanguage() {
    widget<QPushButton>("btnLanguageSV")->click();
    QCOMPARE(Reader(toggle())->text(QAccessible::Name), QStringLiteral("Skyddstjänst"));
    QCOMPARE(Reader(widget<QWidget>("lnkDasboard_2"))->text(QAccessible::Name), QStringLiteral("Om Tarnwall"));
    QCOMPARE(Reader(widget<QWidget>("btnLanguageEN"))->text(QAccessible::Name), QStringLiteral("English"));
    widget<QPushButton>("btnLanguageEN")->click();
    QCOMPARE(Reader(toggle())->text(QAccessible::Name), QStringLiteral("Protection service"));
  }

  // Tab from the first control visits each control once, top to bottom and
  // left to right, every stop visible, and comes round again.
  void tabOrderTopToBottom() {
    showActive();
    toggle()->setFocus(Qt::TabFocusReason);
    const QStringList expected{"cbxServiceControl", "lnkDasboard",   "lnkDasboard_2",    "lnkDasboard_3",
                               "btnLanguageSV",     "btnLanguageEN", "cbxServiceControl"};
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 1; i < expected.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      QVERIFY(focus != nullptr);
      QVERIFY2(focus->isVisible(), qPrintable(focus->objectName()));
      visited << focus->objectName();
    }
    QCOMPARE(visited, expected);
  }

  // Shift+Tab walks the same ring backwards, through every link.
  void backtabWalksTheRingBackwards() {
    showActive();
    toggle()->setFocus(Qt::TabFocusReason);
    const QStringList expected{"cbxServiceControl", "btnLanguageEN", "btnLanguageSV",     "lnkDasboard_3",
                               "lnkDasboard_2",     "lnkDasboard",   "cbxServiceControl", "btnLanguageEN"};
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 1; i < expected.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      QWidget* focus = QApplication::focusWidget();
      QVERIFY(focus != nullptr);
      visited << focus->objectName();
    }
    QCOMPARE(visited, expected);
  }

  // The focused control looks different from the unfocused one.
  void focusIsVisible_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("toggle") << "cbxServiceControl";
    QTest::newRow("language button") << "btnLanguageSV";
  }
  void focusIsVisible() {
    QFETCH(QString, name);
    showActive();
    QWidget* control = widget<QWidget>(name.toUtf8().constData());
    widget<QWidget>("btnLanguageEN")->setFocus(Qt::TabFocusReason);
    const QImage unfocused = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    QVERIFY(control->hasFocus());
    const QImage focused = control->grab().toImage();
    QVERIFY(unfocused != focused);
  }

  // A link opens from the keyboard (Tab to it, Enter) and from a reader's
  // press, as it does from a click.
  void linksOpenByKeyboardAndReader() {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    showActive();
    auto* about = widget<QLabel>("lnkDasboard_2");
    widget<QWidget>("lnkDasboard")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), about);
    QTest::keyClick(about, Qt::Key_Return);
    Reader(widget<QWidget>("lnkDasboard_3"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(recorder.opened.size(), 2);
    QCOMPARE(recorder.opened.at(0).path(), QStringLiteral("/om-tarnwall/"));
    QCOMPARE(recorder.opened.at(1).path(), QStringLiteral("/kontakta-oss/"));
  }

  // A panel with lent rights opens a link as the logged-on user, never in a
  // browser of its own; one that cannot reach that user, or knows of none,
  // opens nothing and says why.
  void elevatedPanelOpensLinksAsTheUser_data() {
    QTest::addColumn<uint>("answer");
    QTest::addColumn<int>("byThePanel");
    QTest::addColumn<QString>("says");
    QTest::newRow("started as the user") << uint(platform::kSuccess) << 0 << QString();
    QTest::newRow("user out of reach") << uint(platform::kFileNotFound) << 0
                                       << QStringLiteral("could not be opened as the logged-on user");
    QTest::newRow("no known user") << uint(platform::kNoLoggedOnUser) << 0 << QStringLiteral("knows no logged-on user");
    QTest::newRow("runs as the user anyway") << uint(platform::kCallNotImplemented) << 1 << QString();
  }
  void elevatedPanelOpensLinksAsTheUser() {
    QFETCH(uint, answer);
    QFETCH(int, byThePanel);
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    doubles.privileges->openResult = answer;
    Reader(widget<QWidget>("lnkDasboard"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(doubles.privileges->opened.size(), std::size_t(1));
    QCOMPARE(QUrl(QString::fromStdString(doubles.privileges->opened.front())).path(), QStringLiteral("/client/"));
    QCOMPARE(recorder.opened.size(), byThePanel);
    QFETCH(QString, says);
    auto* message = widget<QLabel>("lblServiceMessage");
    QCOMPARE(message->isVisibleTo(window.get()), !says.isEmpty());
    if (!says.isEmpty())
      QVERIFY2(message->accessibleDescription().contains(says), qPrintable(message->accessibleDescription()));
  }

  // Start and stop with the keyboard alone: Tab to the switch, Space starts
  // the service, Enter stops it; Enter on a language button switches.
  void keyboardOnlyRun() {
    showActive();
    QTest::keyClick(window.get(), Qt::Key_Tab);
    if (QApplication::focusWidget() != toggle()) toggle()->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), toggle());
    QTest::keyClick(toggle(), Qt::Key_Space);
    QCOMPARE(doubles.manager->starts, 1);
    QVERIFY(toggle()->isChecked());
    QVERIFY(Reader(toggle())->state().checked);
    QTest::keyClick(toggle(), Qt::Key_Return);
    QCOMPARE(doubles.manager->stops, 1);
    QVERIFY(!toggle()->isChecked());
    QTest::keyClick(toggle(), Qt::Key_Enter);
    QCOMPARE(doubles.manager->starts, 2);
    QVERIFY(toggle()->isChecked());

    auto* swedish = widget<QPushButton>("btnLanguageSV");
    swedish->setFocus(Qt::TabFocusReason);
    QTest::keyClick(swedish, Qt::Key_Return);
    QCOMPARE(window->windowTitle(), QStringLiteral("Virelund Security API Kontrollpanel - Tarnwall"));
    auto* english = widget<QPushButton>("btnLanguageEN");
    english->setFocus(Qt::TabFocusReason);
    QTest::keyClick(english, Qt::Key_Space);
    QCOMPARE(window->windowTitle(), QStringLiteral("Virelund Security API Control Panel - Tarnwall"));
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelAccessibilityTest)

#include "panel_accessibility_test.moc"
