#include "panel/TarnwallGUI.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPushButton>
#include <QMetaObject>
#include <QTimer>

#include <mutex>
#include <system_error>
#include <thread>

#include "common/HostHelpers.h"
#include "common/Log.h"
#include "common/ProtectedLiteral.h"
#include "net/WireNames.h"
#include "panel/ServiceControl.h"
#include "panel/Startup.h"
#include "panel/StatusLine.h"
#include "ui_TarnwallGUI.h"

namespace platform = tarnwall::platform;

ServiceControl* serviceControl = nullptr;

// The statistics label as the refresh threads see it: they post to it only
// while holding the mutex, and the window empties it under the same mutex
// before its widgets go. An event posted before that is discarded by Qt when
// the label is deleted.
struct StatisticsTarget {
  std::mutex mutex;
  QLabel* label = nullptr;
};

namespace {

constexpr int kStatisticsPeriodMs = 300000;

QString Literal(const char* text) { return QString::fromUtf8(text); }

// The catalogues live under one resource directory with one file-name prefix;
// the start-up lookup and the language switch compose their names alike.
QString CatalogueBase() {
  return Literal(TW_LITERAL(":/translations").Text()) + Literal(TW_LITERAL("/TarnwallGUI_").Text());
}

QString EnglishCode() { return Literal(TW_LITERAL("en_US").Text()); }
QString SwedishCode() { return Literal(TW_LITERAL("sv_SE").Text()); }

}  // namespace

TarnwallGUI::TarnwallGUI(tarnwall::panel::PanelServices services, QWidget* parent)
    : QMainWindow(parent),
      version(QString::fromUtf8(TW_LITERAL(TARNWALL_VERSION).Text())),
      serverAddress(tarnwall::wire::ServerAddress()),
      ui(new Ui::TarnwallGUI),
      privileges(std::move(services.privileges)),
      dialogs(std::move(services.dialogs)),
      fetchStatistics(std::move(services.statistics)),
      statisticsTarget(std::make_shared<StatisticsTarget>()) {
  tarnwall::panel::InitResources();
  installStartupTranslation();
  ui->setupUi(this);
  statisticsTarget->label = ui->lblStatistics;
  // retranslateUi has put the form's placeholder there.
  ui->lblVersion->setText(tr("Version: ") + version);

  isAdministrator = privileges->IsAdministrator();
  logFilePath = (QCoreApplication::applicationDirPath() + QString::fromUtf8(TW_LITERAL("/TarnwallPanel.log").Text()))
                    .toLocal8Bit()
                    .toStdString();

  // Written once, before the thread starts; only read afterwards. Both
  // signals come from the polling thread (queued) and from the GUI thread
  // (direct), so the handlers always run in the GUI thread.
  serviceControl = new ServiceControl(QString::fromUtf8(TW_LITERAL(TARNWALL_SERVICE_NAME).Text()), this, this,
                                      std::move(services.serviceManager));
  connect(serviceControl, &ServiceControl::statusChanged, this, &TarnwallGUI::onServiceStatusChanged);
  connect(serviceControl, &ServiceControl::errorOccurred, this, &TarnwallGUI::onServiceErrorOccurred);
  serviceControl->start();

  connect(ui->cbxServiceControl, &QCheckBox::clicked, this, &TarnwallGUI::onServiceToggleClicked);
  connect(ui->btnLanguageEN, &QPushButton::clicked, this, [this] { switchLanguage(EnglishCode()); });
  connect(ui->btnLanguageSV, &QPushButton::clicked, this, [this] { switchLanguage(SwedishCode()); });

  refreshStatistics();
  statisticsTimer = new QTimer(this);
  connect(statisticsTimer, &QTimer::timeout, this, &TarnwallGUI::refreshStatistics);
  statisticsTimer->start(kStatisticsPeriodMs);
}

TarnwallGUI::~TarnwallGUI() {
  // The polling thread delivers into this window, so it ends before any
  // member or widget goes.
  if (auto* own = findChild<ServiceControl*>(QString(), Qt::FindDirectChildrenOnly)) {
    own->stop();
    if (serviceControl == own) serviceControl = nullptr;
  }
  {
    std::lock_guard lock(statisticsTarget->mutex);
    statisticsTarget->label = nullptr;  // refreshes still in flight drop their text
  }
  delete ui;
}

void TarnwallGUI::onServiceStatusChanged(const QString& status) {
  shownReport = ShownReport{status, false};
  showStatusLine(status);
  // Setting the state in code emits no clicked(), so this never starts or
  // stops the service.
  ui->cbxServiceControl->setChecked(status.contains(tarnwall::panel::ActiveMarker(), Qt::CaseSensitive));
}

void TarnwallGUI::onServiceErrorOccurred(const QString& error) {
  shownReport = ShownReport{error, true};
  showStatusLine(error);
}

void TarnwallGUI::showStatusLine(const QString& line) {
  const bool error = shownReport && shownReport->error;
  ui->lblServiceStatus->setText(error ? QString::fromUtf8(TW_LITERAL("&#9888;").Text()) + line : line);
}

void TarnwallGUI::onServiceToggleClicked() {
  if (requireAdministrator()) {
    if (ui->cbxServiceControl->isChecked()) {
      serviceControl->startService();
    } else {
      serviceControl->stopService();
    }
  }
  // Puts the switch back in line with the service, whatever happened above.
  serviceControl->getStatus(true);
}

bool TarnwallGUI::requireAdministrator() {
  if (isAdministrator) return true;
  if (!dialogs->askYesNo(this, tr("Administrator Privileges Required"),
                         tr("This action requires administrator privileges. Do you want to restart the "
                            "application with elevated privileges?"))) {
    return false;
  }
  // No arguments: the new instance starts from scratch and does not repeat
  // the action that led here.
  const platform::Result result = privileges->RestartElevated(tarnwall::ExecutablePath());
  if (result != platform::kSuccess) {
    dialogs->warn(nullptr, QString::fromUtf8(TW_LITERAL("Elevation").Text()),
                  tr("Failed to restart the application with elevated privileges. Error code: %1").arg(result));
  }
  QCoreApplication::quit();
  return false;
}

void TarnwallGUI::refreshStatistics() {
  // The thread works on copies only; it never touches the window.
  std::string address = serverAddress;
  std::string pathSuffix = currentLanguage.toUtf8().toStdString();
  std::string logPath = logFilePath;
  try {
    std::thread([fetch = fetchStatistics, target = statisticsTarget, address = std::move(address),
                 pathSuffix = std::move(pathSuffix), logPath = std::move(logPath)] {
      const std::optional<tarnwall::Response> response = fetch(address, pathSuffix);
      if (tarnwall::IsReply(response)) {
        const QString body = QString::fromUtf8(response->body.data(), static_cast<int>(response->body.size()));
        std::lock_guard lock(target->mutex);
        if (QLabel* label = target->label) {
          QMetaObject::invokeMethod(label, [label, body] { label->setText(body); }, Qt::QueuedConnection);
        }
        return;
      }
      // Translated here, with whatever translator is installed right now.
      const QString line = QCoreApplication::translate("TarnwallGUI", "Network error: HTTP status ") +
                           (response ? QString::number(response->status) : QStringLiteral("No status"));
      tarnwall::WriteLogLine(logPath, line.toUtf8().toStdString());
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this refresh is skipped; the next tick tries again.
  }
}

void TarnwallGUI::installStartupTranslation() {
  // In the order of preference; the translator's own lookup also tries the
  // name cut back at its delimiters, which no embedded file matches.
  for (const QString& language : QLocale::system().uiLanguages()) {
    const QString name = QLocale(language).name();
    if (translator.load(CatalogueBase() + name)) {
      QCoreApplication::installTranslator(&translator);
      installQtTranslation(name);
      currentLanguage = name;
      return;
    }
  }
}

void TarnwallGUI::installQtTranslation(const QString& localeName) {
  // "qt_" is the entry of Qt's catalogues for a language; the lookup cuts
  // "qt_sv_SE" back to "qt_sv". Nothing of it is embedded: the system's Qt
  // translations belong to the system's Qt.
  if (qtTranslator.load(QStringLiteral("qt_") + localeName, QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&qtTranslator);
  }
}

void TarnwallGUI::switchLanguage(const QString& code) {
  QCoreApplication::removeTranslator(&qtTranslator);
  QCoreApplication::removeTranslator(&translator);
  if (code != EnglishCode()) {
    const QString path = (CatalogueBase() + QStringLiteral("%1.qm")).arg(code);
    if (!translator.load(path)) {
      tarnwall::WriteLogLine(logFilePath, std::string(TW_LITERAL("Translation not loaded: ").Text()) +
                                              path.toUtf8().toStdString());
      return;
    }
    QCoreApplication::installTranslator(&translator);
    installQtTranslation(code);
  }
  currentLanguage = code;
  ui->retranslateUi(this);
  // retranslateUi put the form's "Unknown" back; the last report stays until
  // the refresh below replaces it.
  if (shownReport) showStatusLine(tarnwall::panel::RetranslatedLine(shownReport->line));
  refreshStatistics();
  serviceControl->getStatus(true);  // rebuilds the status line in the new language
  ui->lblVersion->setText(tr("Version: ") + version);  // retranslateUi put the placeholder back
}
