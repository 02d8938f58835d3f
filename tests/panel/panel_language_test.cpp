// Language selection: the start-up language from the preferred interface
// languages (LANGUAGE, set per run by CTest; EXPECTED_STARTUP_LANGUAGE says
// what the run must start in), and the switch between English and Swedish.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <mutex>

#include "BuildSettings.h"
#include "panel/ServiceControl.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"
#include "tests/support/QtSkipReport.h"

using tarnwall::test::kServiceName;
using tarnwall::test::LinkLabelText;
using tarnwall::test::PanelDoubles;
using tarnwall::test::PanelLogFile;
namespace platform = tarnwall::platform;

namespace {

QString LogText() {
  QFile file(PanelLogFile());
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

const QString kEnglishTitle = QStringLiteral("Virelund Security API Control Panel - Tarnwall");
const QString kSwedishTitle = QStringLiteral("Virelund Security API Kontrollpanel - Tarnwall");
const QString kErrorPrefix = QStringLiteral("&#9888;");

// The question's title and its buttons' words, without the mnemonic marks.
QStringList BoxWords(const QMessageBox& box) {
  QStringList words{box.windowTitle()};
  for (QAbstractButton* button : box.buttons()) words << button->text().remove(QLatin1Char('&'));
  return words;
}

}  // namespace

class PanelLanguageTest : public tarnwall::test::PanelWindowCase {
  Q_OBJECT

 private:
  QString status() { return widget<QLabel>("lblServiceStatus")->text(); }
  void press(const char* button) { widget<QPushButton>(button)->click(); }

  void checkEnglish() {
    QCOMPARE(window->windowTitle(), kEnglishTitle);
    QCOMPARE(widget<QLabel>("lblStatisticsTitle")->text(), QStringLiteral("Global Statistics"));
    QCOMPARE(widget<QLabel>("lnkDasboard")->text(), LinkLabelText("/client/", "Your Dashboard"));
    QCOMPARE(widget<QLabel>("lnkDasboard_2")->text(), LinkLabelText("/om-tarnwall/", "About Tarnwall"));
    QCOMPARE(widget<QLabel>("lnkDasboard_3")->text(), LinkLabelText("/kontakta-oss/", "Contact Support"));
  }
  void checkUnchangedTexts() {
    QCOMPARE(widget<QPushButton>("btnLanguageEN")->text(), QStringLiteral("EN"));
    QCOMPARE(widget<QPushButton>("btnLanguageSV")->text(), QStringLiteral("SV"));
    QCOMPARE(widget<QLabel>("lblVersion")->text(), QStringLiteral("Version: " TARNWALL_VERSION));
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
    QFile::remove(PanelLogFile());
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(1));
    QSignalSpy statuses(serviceControl, &ServiceControl::statusChanged);

    press("btnLanguageSV");
    QCOMPARE(window->windowTitle(), kSwedishTitle);
    QCOMPARE(widget<QLabel>("lblStatisticsTitle")->text(), QStringLiteral("Global Statistik"));
    QCOMPARE(widget<QLabel>("lnkDasboard")->text(), LinkLabelText("/client/", "Din  Dashboard"));
    QCOMPARE(widget<QLabel>("lnkDasboard_2")->text(), LinkLabelText("/om-tarnwall/", "Om Tarnwall"));
    QCOMPARE(widget<QLabel>("lnkDasboard_3")->text(), LinkLabelText("/kontakta-oss/", "Få Support"));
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
    QVERIFY(!QFile::exists(PanelLogFile()));  // no load was attempted, none failed

    press("btnLanguageEN");  // the language already shown: the whole switch again
    QCOMPARE(statuses.count(), 3);
    QTRY_COMPARE(doubles.statistics->Calls(), std::size_t(4));
  }

  // The refresh after a switch reports nothing while the manager cannot be
  // opened: the error line stays, in the new language.
  void errorLineFollowsTheSwitch() {
    window.reset();
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    doubles.manager->openManagerError = platform::kAccessDenied;
    window = std::make_unique<TarnwallGUI>(doubles.Services());
    QTRY_COMPARE(status(),
                 kErrorPrefix + QStringLiteral("<span style='color: #FF7B7B;'>Protection Service: Error</span>"));

    press("btnLanguageSV");
    QCOMPARE(status(), kErrorPrefix + QStringLiteral("<span style='color: #FF7B7B;'>Skyddstjänst: Fel</span>"));
    press("btnLanguageEN");
    QCOMPARE(status(), kErrorPrefix + QStringLiteral("<span style='color: #FF7B7B;'>Protection Service: Error</span>"));
  }

  // A service that can no longer be opened answers no refresh: the last
  // status line stays, in the new language, and so does the switch.
  void lastStatusFollowsTheSwitchWhenTheRefreshIsSilent() {
    {
      std::lock_guard lock(doubles.manager->mutex);
      doubles.manager->services.clear();
    }
    press("btnLanguageSV");
    QCOMPARE(status(),
             tarnwall::panel::StatusLine(platform::kServiceRunning)
                 .replace(QStringLiteral("Protection Service: Active"), QStringLiteral("Skyddstjänst: Aktiv")));
    QVERIFY(widget<QCheckBox>("cbxServiceControl")->isChecked());
    press("btnLanguageEN");
    QCOMPARE(status(), tarnwall::panel::StatusLine(platform::kServiceRunning));
  }

  // The elevation question is a real box; its buttons are Qt's own and
  // follow the switch with the panel's texts.
  void questionBoxButtonsFollowTheSwitch() {
    window.reset();
    doubles = PanelDoubles{};
    auto services = doubles.Services();
    services.dialogs = std::make_unique<tarnwall::panel::MessageBoxDialogs>();
    window = std::make_unique<TarnwallGUI>(std::move(services));
    window->show();
    QStringList words;
    const auto look = [&words](QMessageBox& box) { words = BoxWords(box); };

    press("btnLanguageSV");
    tarnwall::test::AnswerNextBox(look, QMessageBox::No);
    QVERIFY(!window->requireAdministrator());
    QCOMPARE(words, (QStringList{QStringLiteral("Administratörsrättigheter krävs"), QStringLiteral("Ja"),
                                 QStringLiteral("Nej")}));

    press("btnLanguageEN");
    tarnwall::test::AnswerNextBox(look, QMessageBox::No);
    QVERIFY(!window->requireAdministrator());
    QCOMPARE(words, (QStringList{QStringLiteral("Administrator Privileges Required"), QStringLiteral("Yes"),
                                 QStringLiteral("No")}));
  }

  // Qt's own Swedish catalogue, from the system's Qt translations, comes and
  // goes with the panel's.
  void qtCatalogueFollowsTheSwitch() {
    const QString catalogue = QLibraryInfo::location(QLibraryInfo::TranslationsPath) + QStringLiteral("/qt_sv.qm");
    if (!QFile::exists(catalogue)) {
      QSKIP(qPrintable(QStringLiteral("Qt's Swedish catalogue %1 is not installed (Debian package "
                                      "qttranslations5-l10n, installed by tools/setup-deps.sh)")
                           .arg(catalogue)));
    }
    const auto qtText = [] { return QCoreApplication::translate("QLineEdit", "&Copy"); };
    QCOMPARE(qtText(), QStringLiteral("&Copy"));
    press("btnLanguageSV");
    QCOMPARE(qtText(), QStringLiteral("&Kopiera"));
    press("btnLanguageEN");
    QCOMPARE(qtText(), QStringLiteral("&Copy"));
  }

  void failedLoadLogsAndLeavesTheTranslatorRemoved() {
    QFile::remove(PanelLogFile());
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

TARNWALL_QT_TEST_MAIN(PanelLanguageTest)

#include "panel_language_test.moc"
