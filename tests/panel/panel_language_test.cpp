// Language selection: the start-up language from the preferred interface
// languages (LANGUAGE, set per run by CTest; EXPECTED_STARTUP_LANGUAGE says
// what the run must start in), and the switch between English and Swedish.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "BuildSettings.h"
#include "PanelTestKit.h"
#include "panel/ServiceControl.h"
#include "panel/TarnwallGUI.h"

using tarnwall::testing::kServiceName;
using tarnwall::testing::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

QString Link(const char* path, const char* text) {
  return QStringLiteral("<html><head/><body><p><a href=\"https://%1%2\">%3</a></p></body></html>")
      .arg(QStringLiteral(TARNWALL_WEB_HOST), QString::fromUtf8(path), QString::fromUtf8(text));
}

QString LogFile() { return QCoreApplication::applicationDirPath() + QStringLiteral("/TarnwallPanel.log"); }

QString LogText() {
  QFile file(LogFile());
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

const QString kEnglishTitle = QStringLiteral("Virelund Security API Control Panel - Tarnwall");
const QString kSwedishTitle = QStringLiteral("Virelund Security API Kontrollpanel - Tarnwall");

}  // namespace

class PanelLanguageTest : public QObject {
  Q_OBJECT

 private:
  PanelDoubles doubles;
  std::unique_ptr<TarnwallGUI> window;

  template <typename T>
  T* widget(const char* name) {
    T* w = window->findChild<T*>(QString::fromUtf8(name));
    if (w == nullptr) qFatal("no widget %s", name);
    return w;
  }
  QString status() { return widget<QLabel>("lblServiceStatus")->text(); }
  void press(const char* button) { widget<QPushButton>(button)->click(); }

  void checkEnglish() {
    QCOMPARE(window->windowTitle(), kEnglishTitle);
    QCOMPARE(widget<QLabel>("lblStatisticsTitle")->text(), QStringLiteral("Global Statistics"));
    QCOMPARE(widget<QLabel>("lnkDasboard")->text(), Link("/client/", "Your Dashboard"));
    QCOMPARE(widget<QLabel>("lnkDasboard_2")->text(), Link("/om-tarnwall/", "About Tarnwall"));
    QCOMPARE(widget<QLabel>("lnkDasboard_3")->text(), Link("/kontakta-oss/", "Contact Support"));
  }
  void checkUnchangedTexts() {
    QCOMPARE(widget<QPushButton>("btnLanguageEN")->text(), QStringLiteral("EN"));
    QCOMPARE(widget<QPushButton>("btnLanguageSV")->text(), QStringLiteral("SV"));
    QCOMPARE(widget<QLabel>("lblVersion")->text(), QStringLiteral("Version: 2.1.14"));
  }

 private slots:
  void init() {
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    QTRY_VERIFY(widget<QCheckBox>("cbxServiceControl")->isChecked());  // first poll shown
  }
  void cleanup() { window.reset(); }  // the translator leaves the application with it

  // The start-up lookup tries every preferred language in order; the
  // statistics request carries what it found.
  void startupLanguage() {
    const QString expected = qEnvironmentVariable("EXPECTED_STARTUP_LANGUAGE");
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(1));
    QCOMPARE(QString::fromStdString(doubles.statistics->LastCall().second), expected);
    if (expected.isEmpty()) {
      checkEnglish();
      QVERIFY(status().contains(QStringLiteral("Protection Service: Active")));
    } else {
      QCOMPARE(window->windowTitle(), kSwedishTitle);
      QVERIFY(status().contains(QStringLiteral("Skyddstjänst: Aktiv")));
    }
    checkUnchangedTexts();
  }

  void swedishThenEnglish() {
    QFile::remove(LogFile());
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(1));
    QSignalSpy statuses(serviceControl, &ServiceControl::statusChanged);

    press("btnLanguageSV");
    QCOMPARE(window->windowTitle(), kSwedishTitle);
    QCOMPARE(widget<QLabel>("lblStatisticsTitle")->text(), QStringLiteral("Global Statistik"));
    QCOMPARE(widget<QLabel>("lnkDasboard")->text(), Link("/client/", "Din  Dashboard"));
    QCOMPARE(widget<QLabel>("lnkDasboard_2")->text(), Link("/om-tarnwall/", "Om Tarnwall"));
    QCOMPARE(widget<QLabel>("lnkDasboard_3")->text(), Link("/kontakta-oss/", "Få Support"));
    QVERIFY2(status().endsWith(QStringLiteral("Skyddstjänst: Aktiv</span>")), qPrintable(status()));
    checkUnchangedTexts();
    QCOMPARE(statuses.count(), 1);
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(2));
    QCOMPARE(QString::fromStdString(doubles.statistics->LastCall().second), QStringLiteral("sv_SE"));

    press("btnLanguageEN");
    checkEnglish();
    QVERIFY2(status().endsWith(QStringLiteral("Protection Service: Active</span>")), qPrintable(status()));
    checkUnchangedTexts();
    QCOMPARE(statuses.count(), 2);
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(3));
    QCOMPARE(QString::fromStdString(doubles.statistics->LastCall().second), QStringLiteral("en_US"));
    QVERIFY(!QFile::exists(LogFile()));  // no load was attempted, none failed

    press("btnLanguageEN");  // the language already shown: the whole switch again
    QCOMPARE(statuses.count(), 3);
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(4));
  }

  void failedLoadLogsAndLeavesTheTranslatorRemoved() {
    QFile::remove(LogFile());
    press("btnLanguageSV");
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(2));
    QSignalSpy statuses(serviceControl, &ServiceControl::statusChanged);

    window->switchLanguage(QStringLiteral("xx_XX"));
    QVERIFY2(LogText().endsWith(QStringLiteral("Translation not loaded: :/translations/TarnwallGUI_xx_XX.qm\n")),
             qPrintable(LogText()));
    QCOMPARE(window->windowTitle(), kSwedishTitle);  // the form keeps its texts
    QCOMPARE(statuses.count(), 0);                   // nothing after the failed load
    QTest::qWait(50);
    QCOMPARE(doubles.statistics->Calls(), std::size_t(2));
    // Texts made later come out in English until the next switch.
    serviceControl->getStatus(true);
    QVERIFY2(status().endsWith(QStringLiteral("Protection Service: Active</span>")), qPrintable(status()));

    press("btnLanguageSV");
    QCOMPARE(window->windowTitle(), kSwedishTitle);
    QTRY_COMPARE(QString::fromStdString(doubles.statistics->LastCall().second), QStringLiteral("sv_SE"));
  }
};

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  PanelLanguageTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "panel_language_test.moc"
