#include "panel/TarnwallGUI.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/HostHelpers.h"
#include "common/Log.h"
#include "common/ProtectedLiteral.h"
#include "net/WireNames.h"
#include "panel/FittedText.h"
#include "panel/Literal.h"
#include "panel/PanelLog.h"
#include "panel/ServiceControl.h"
#include "panel/Startup.h"
#include "panel/StatisticsTip.h"
#include "panel/StatusLine.h"
#include "platform/Desktop.h"
#include "ui_TarnwallGUI.h"

namespace platform = tarnwall::platform;
using tarnwall::panel::Literal;

ServiceControl* serviceControl = nullptr;

// The window as the refresh threads see it: they post to it only while
// holding the mutex, and the window empties it under the same mutex before
// its widgets go. An event posted before that is discarded by Qt when the
// window is deleted.
struct StatisticsTarget {
  std::mutex mutex;
  TarnwallGUI* window = nullptr;
};

namespace {

constexpr int kStatisticsPeriodMs = 300000;
// A service that is seen stopped this soon after a start the panel asked for
// stopped by itself (three polls: a crash at start-up is seen by then).
constexpr std::chrono::seconds kQuickStopWatch{15};
// How often a pending elevated restart is asked for its outcome.
constexpr int kElevationWatchMs = 250;

// The catalogues live under one resource directory with one file-name prefix;
// the start-up lookup and the language switch compose their names alike.
QString CatalogueBase() {
  return Literal(TW_LITERAL(":/translations").Text()) + Literal(TW_LITERAL("/TarnwallGUI_").Text());
}

QString EnglishCode() { return Literal(TW_LITERAL("en_US").Text()); }
QString SwedishCode() { return Literal(TW_LITERAL("sv_SE").Text()); }

}  // namespace

TarnwallGUI::TarnwallGUI(tarnwall::panel::PanelServices services, QWidget* parent, PanelOptions options)
    : QMainWindow(parent),
      version(QString::fromUtf8(TW_LITERAL(TARNWALL_VERSION).Text())),
      serverAddress(tarnwall::wire::ServerAddress()),
      ui(std::make_unique<Ui::TarnwallGUI>()),
      privileges(std::move(services.privileges)),
      dialogs(std::move(services.dialogs)),
      fetchStatistics(std::move(services.statistics)),
      statisticsTarget(std::make_shared<StatisticsTarget>()),
      instanceName(std::move(options.instanceName)) {
  tarnwall::panel::InitResources();
  installStartupTranslation(options.language);
  ui->setupUi(this);
  statisticsTarget->window = this;
  // retranslateUi has put the form's placeholder there.
  ui->lblVersion->setText(tr("Version: ") + version);
  ui->lblServiceMessage->hide();
  ui->lblStatisticsStale->hide();
  statisticsTip = new tarnwall::panel::StatisticsTip(ui->lblStatistics);
  ui->lblStatistics->installEventFilter(this);
  setUpKeyboard();
  describeForReaders();

  isAdministrator = privileges->IsAdministrator();
  // Beside the program where it may write there, else in the user's state
  // directory (an installed panel).
  logFilePath = tarnwall::panel::ThisPanelLogFile(QString::fromUtf8(TW_LITERAL("TarnwallPanel.log").Text()))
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

  elevationWatch = new QTimer(this);
  elevationWatch->setObjectName(QStringLiteral("elevationWatch"));
  elevationWatch->setInterval(kElevationWatchMs);
  connect(elevationWatch, &QTimer::timeout, this, &TarnwallGUI::checkElevation);

  refreshStatistics();
  statisticsTimer = new QTimer(this);
  statisticsTimer->setObjectName(QStringLiteral("statisticsTimer"));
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
    statisticsTarget->window = nullptr;  // refreshes still in flight drop their text
  }
}

// --- Service status and switch -------------------------------------------

void TarnwallGUI::onServiceStatusChanged(const QString& status, quint32 state) {
  const bool changed = !shownReport || shownReport->error || shownReport->state != state;
  shownReport = Report{false, state};
  ui->lblServiceStatus->setText(status);
  // What the status area said belongs to the state it was said in; a wait
  // for the elevated copy is no such word.
  if (changed && shownMessage != Message::ElevationPending) showMessage(Message::None);
  if (startAskedAt) {
    if (std::chrono::steady_clock::now() - *startAskedAt > kQuickStopWatch) {
      startAskedAt.reset();
    } else if (state == platform::kServiceStopped) {
      startAskedAt.reset();
      showMessage(Message::StoppedAfterStart, serviceControl->lastExitCode());
    }
  }
  // Setting the state in code emits no clicked(), so this never starts or
  // stops the service.
  ui->cbxServiceControl->setChecked(tarnwall::panel::IsActiveState(state));
}

void TarnwallGUI::onServiceErrorOccurred(const QString& error) {
  shownReport = Report{true, 0};
  ui->lblServiceStatus->setText(QString::fromUtf8(TW_LITERAL("&#9888;").Text()) + error);
}

void TarnwallGUI::showStatusLine() {
  if (!shownReport) return;  // the form's start-up text stays
  if (shownReport->error) {
    onServiceErrorOccurred(tarnwall::panel::ErrorLine());
  } else {
    ui->lblServiceStatus->setText(tarnwall::panel::StatusLine(shownReport->state));
  }
}

void TarnwallGUI::onServiceToggleClicked() {
  // The click has already moved the switch. It goes back at once, before
  // anything is asked or tried: the switch moves only when a report says
  // the service moved.
  const bool wanted = ui->cbxServiceControl->isChecked();
  ui->cbxServiceControl->setChecked(!wanted);
  // The start or stop asks for the rights itself (requireAdministrator,
  // through the rights it was given): one check per click.
  if (!wanted) startAskedAt.reset();  // a stop asked for is no quick stop
  const auto asked = std::chrono::steady_clock::now();
  const quint32 result = wanted ? serviceControl->startService() : serviceControl->stopService();
  if (wanted && result == platform::kSuccess) startAskedAt = asked;
  if (result != platform::kSuccess && result != platform::kCancelled) {
    showMessage(Message::ControlRefused, result);
  } else if (result == platform::kSuccess && shownMessage == Message::ControlRefused) {
    showMessage(Message::None);
  }
  // Puts the switch in line with the service, whatever happened above.
  serviceControl->getStatus(true);
}

// --- The status area -------------------------------------------------------

void TarnwallGUI::showMessage(Message message, std::uint32_t code) {
  shownMessage = message;
  messageCode = code;
  const Said said = messageText();
  const QString whole = said.text + said.tail;
  // Cut to the label's two lines where a language needs more, the code kept
  // in sight; readers and the tool tip get the whole line.
  ui->lblServiceMessage->setText(tarnwall::panel::FitLabelText(*ui->lblServiceMessage, said.text, said.tail));
  ui->lblServiceMessage->setToolTip(whole);
  ui->lblServiceMessage->setAccessibleName(whole);
  ui->lblServiceMessage->setAccessibleDescription(whole);
  ui->lblServiceMessage->setVisible(message != Message::None);
}

namespace {

// `format` with the system's words for %1 and the code for %2: the part up
// to the system's words may be cut, the rest (the code) stays.
TarnwallGUI::Said WithSystemText(const QString& format, const QString& system, std::uint32_t code) {
  const int at = format.indexOf(QLatin1String("%1"));
  if (at < 0) return {format.arg(code), {}};
  QString tail = format.mid(at + 2);
  if (tail.contains(QLatin1String("%2"))) tail = tail.arg(code);
  return {format.left(at) + system, tail};
}

}  // namespace

TarnwallGUI::Said TarnwallGUI::messageText() const {
  // The system's own words in the panel's language where it has them.
  const QString system = QString::fromStdString(platform::ResultText(messageCode, currentLanguage.toStdString()));
  switch (shownMessage) {
    case Message::None: return {};
    case Message::ControlRefused:
      if (messageCode == platform::kServiceDoesNotExist) return {tr("The protection service is not installed."), {}};
      if (messageCode == platform::kAccessDenied) {
        return {tr("Access denied: the service manager needs administrator rights."), {}};
      }
      return WithSystemText(tr("The service manager refused: %1 (%2)"), system, messageCode);
    case Message::ElevationPending: return {tr("Waiting for the panel with administrator rights to start."), {}};
    case Message::StoppedAfterStart: {
      // The code in brackets at the end stays when the line is cut.
      const QString line = tr("The service stopped right after it started (exit code %1).").arg(messageCode);
      const int bracket = line.lastIndexOf(QLatin1Char('('));
      return bracket > 0 ? Said{line.left(bracket), line.mid(bracket)} : Said{line, {}};
    }
    case Message::LinkNotOpened:
      if (messageCode == platform::kNoLoggedOnUser) {
        return {tr("No web page opens here: the panel has administrator rights and knows no logged-on user."), {}};
      }
      return WithSystemText(tr("The web page could not be opened as the logged-on user: %1 (%2)"), system, messageCode);
    case Message::ElevationFailed:
      if (messageCode == platform::kCancelled) return {tr("The restart with administrator rights was cancelled."), {}};
      if (messageCode == platform::kFileNotFound) {
        return {tr("No way to get administrator rights is installed on this computer."), {}};
      }
      if (messageCode == platform::kNoAuthenticationAgent) {
        return {tr("No authentication agent could ask for administrator rights in this session."), {}};
      }
      return WithSystemText(tr("The restart with administrator rights failed: %1 (%2)"), system, messageCode);
  }
  return {};
}

// --- Elevation -----------------------------------------------------------

bool TarnwallGUI::requireAdministrator() {
  if (isAdministrator) return true;
  if (awaitingElevatedCopy) {
    showMessage(Message::ElevationPending);
    return false;
  }
  if (!dialogs->askYesNo(this, tr("Administrator Privileges Required"),
                         tr("This action requires administrator privileges. Do you want to restart the "
                            "application with elevated privileges?"))) {
    return false;
  }
  // The new instance starts in this language and reports to this panel;
  // it does not repeat the action that led here.
  std::vector<std::u16string> arguments{u"--language",
                                        (currentLanguage.isEmpty() ? EnglishCode() : currentLanguage).toStdU16String()};
  if (!instanceName.isEmpty()) {
    arguments.push_back(u"--hand-over");
    arguments.push_back(instanceName.toStdU16String());
  }
  const platform::Result result = privileges->RestartElevated(tarnwall::ExecutablePath(), arguments);
  if (result != platform::kSuccess) {
    elevationFailed(result);
    return false;
  }
  if (instanceName.isEmpty()) {
    // No socket for the copy to report to: the start being under way is
    // all there is to go by.
    QCoreApplication::quit();
    return false;
  }
  awaitingElevatedCopy = true;
  showMessage(Message::ElevationPending);
  elevationWatch->start();
  return false;
}

void TarnwallGUI::checkElevation() {
  if (!awaitingElevatedCopy) return;
  if (const std::optional<platform::Result> failure = privileges->RestartFailure()) elevationFailed(*failure);
}

void TarnwallGUI::elevationFailed(std::uint32_t code) {
  awaitingElevatedCopy = false;
  elevationWatch->stop();
  showMessage(Message::ElevationFailed, code);
  // The title is translated like the rest of the panel's words; a catalogue
  // carries its source text, so it is not held as a protected literal.
  dialogs->warn(nullptr, tr("Elevation"),
                tr("Failed to restart the application with elevated privileges. Error code: %1").arg(code));
}

void TarnwallGUI::onElevatedCopyStarted() {
  if (!awaitingElevatedCopy) return;  // not asked for by this window
  awaitingElevatedCopy = false;
  elevationWatch->stop();
  QCoreApplication::quit();
}

void TarnwallGUI::bringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

// --- Statistics ----------------------------------------------------------

void TarnwallGUI::refreshStatistics() {
  // The thread works on copies only; it never touches the window.
  std::string address = serverAddress;
  std::string pathSuffix = currentLanguage.toUtf8().toStdString();
  std::string logPath = logFilePath;
  const QFont font = ui->lblStatistics->font();
  try {
    std::thread([fetch = fetchStatistics, target = statisticsTarget, address = std::move(address),
                 pathSuffix = std::move(pathSuffix), logPath = std::move(logPath), font] {
      const std::optional<tarnwall::Response> response = fetch(address, pathSuffix);
      if (tarnwall::IsReply(response)) {
        const QString body = QString::fromUtf8(response->body.data(), static_cast<int>(response->body.size()));
        // Made safe here, off the GUI thread: a hostile body costs this
        // thread, not the window.
        const tarnwall::panel::StatisticsText text = tarnwall::panel::PrepareStatisticsText(body, font);
        std::lock_guard lock(target->mutex);
        if (TarnwallGUI* window = target->window) {
          QMetaObject::invokeMethod(
              window, [window, text] { window->showStatistics(text); }, Qt::QueuedConnection);
        }
        return;
      }
      // Translated here, with whatever translator is installed right now.
      const QString line = QCoreApplication::translate("TarnwallGUI", "Network error: HTTP status ") +
                           (response ? QString::number(response->status) : QStringLiteral("No status"));
      tarnwall::WriteLogLine(logPath, line.toUtf8().toStdString());
      std::lock_guard lock(target->mutex);
      if (TarnwallGUI* window = target->window) {
        QMetaObject::invokeMethod(
            window, [window] { window->markStatisticsStale(); }, Qt::QueuedConnection);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this refresh is skipped; the next tick tries again.
  }
}

void TarnwallGUI::showStatistics(const tarnwall::panel::StatisticsText& text) {
  QLabel* label = ui->lblStatistics;
  label->setTextFormat(text.format);
  label->setText(text.text);
  label->setAccessibleDescription(text.plain);
  // Text beyond the box is read in full in the statistics tip.
  const QSize needed = label->sizeHint();
  statisticsCut = needed.width() > label->width() || needed.height() > label->height();
  statisticsTip->setContent(text);
  ui->lblStatisticsStale->hide();
}

void TarnwallGUI::markStatisticsStale() { ui->lblStatisticsStale->show(); }

// --- Languages -----------------------------------------------------------

void TarnwallGUI::installStartupTranslation(const QString& language) {
  if (language == EnglishCode()) {
    currentLanguage = language;
    return;
  }
  if (!language.isEmpty() && translator.load(CatalogueBase() + language)) {
    QCoreApplication::installTranslator(&translator);
    installQtTranslation(language);
    currentLanguage = language;
    return;
  }
  // In the order of preference; the translator's own lookup also tries the
  // name cut back at its delimiters, which no embedded file matches.
  for (const QString& preferred : QLocale::system().uiLanguages()) {
    const QString name = QLocale(preferred).name();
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
      tarnwall::WriteLogLine(logFilePath,
                             std::string(TW_LITERAL("Translation not loaded: ").Text()) + path.toUtf8().toStdString());
      return;
    }
    QCoreApplication::installTranslator(&translator);
    installQtTranslation(code);
  }
  currentLanguage = code;
  ui->retranslateUi(this);
  describeForReaders();
  // retranslateUi put the form's "Unknown" back; the last report stays, in
  // the new language, until the refresh below replaces it.
  showStatusLine();
  showMessage(shownMessage, messageCode);
  refreshStatistics();
  serviceControl->getStatus(true);                     // rebuilds the status line in the new language
  ui->lblVersion->setText(tr("Version: ") + version);  // retranslateUi put the placeholder back
}

// --- Keyboard and readers ----------------------------------------------------

void TarnwallGUI::setUpKeyboard() {
  // Top to bottom, left to right; nothing else takes focus.
  const std::vector<QWidget*> order{ui->cbxServiceControl, ui->lnkDasboard,   ui->lnkDasboard_2,
                                    ui->lnkDasboard_3,     ui->btnLanguageSV, ui->btnLanguageEN};
  for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  for (QWidget* w : {static_cast<QWidget*>(ui->lblServiceStatus), static_cast<QWidget*>(ui->lblStatistics),
                     static_cast<QWidget*>(ui->lblServiceMessage), static_cast<QWidget*>(ui->lblStatisticsStale),
                     static_cast<QWidget*>(menuBar())}) {
    w->setFocusPolicy(Qt::NoFocus);
  }
  for (QAbstractButton* button :
       {static_cast<QAbstractButton*>(ui->cbxServiceControl), static_cast<QAbstractButton*>(ui->btnLanguageSV),
        static_cast<QAbstractButton*>(ui->btnLanguageEN)}) {
    button->installEventFilter(this);
  }
  // Links go through openLink, so that an elevated panel opens them as the
  // user who is logged on.
  for (QLabel* link : {ui->lnkDasboard, ui->lnkDasboard_2, ui->lnkDasboard_3}) {
    link->setOpenExternalLinks(false);
    connect(link, &QLabel::linkActivated, this, &TarnwallGUI::openLink);
  }
}

void TarnwallGUI::openLink(const QString& url) {
  const platform::Result result = privileges->OpenAsLoggedOnUser(url.toStdString());
  // Only a panel that runs as the user itself opens the browser itself; an
  // elevated one whose user cannot be reached opens nothing rather than a
  // browser with administrator rights, and says so.
  if (result == platform::kCallNotImplemented) {
    QDesktopServices::openUrl(QUrl(url));
  } else if (result != platform::kSuccess) {
    showMessage(Message::LinkNotOpened, result);
  }
}

bool TarnwallGUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui->lblStatistics) {
    // The label's tool tip is the bounded statistics tip; Qt's own never
    // shows for it.
    if (event->type() == QEvent::ToolTip) {
      if (statisticsCut) statisticsTip->showFor(static_cast<QHelpEvent*>(event)->globalPos());
      return true;
    }
    if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) {
      // Moving onto the tip (it opens under the pointer) keeps it.
      if (!statisticsTip->geometry().contains(QCursor::pos())) statisticsTip->hide();
    }
    return false;
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
      if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
        button->click();
        return true;
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TarnwallGUI::describeForReaders() {
  ui->cbxServiceControl->setAccessibleName(tr("Protection service"));
  ui->cbxServiceControl->setAccessibleDescription(tr("Switches the protection service on or off."));
  ui->imgLogo->setAccessibleName(tr("Tarnwall logo"));
  ui->lblStatisticsTitle->setAccessibleName(ui->lblStatisticsTitle->text());
  // retranslateUi has just put the whole line back.
  const QString stale = ui->lblStatisticsStale->text();
  ui->lblStatisticsStale->setText(tarnwall::panel::FitLabelText(*ui->lblStatisticsStale, stale));
  ui->lblStatisticsStale->setAccessibleName(stale);
  ui->lblStatisticsStale->setToolTip(stale);
  // Each language's name in its own language, as a reader expects to find it.
  ui->btnLanguageSV->setAccessibleName(QStringLiteral("Svenska"));
  ui->btnLanguageSV->setAccessibleDescription(tr("Shows the panel in Swedish."));
  ui->btnLanguageEN->setAccessibleName(QStringLiteral("English"));
  ui->btnLanguageEN->setAccessibleDescription(tr("Shows the panel in English."));
  for (QLabel* link : {ui->lnkDasboard, ui->lnkDasboard_2, ui->lnkDasboard_3}) {
    QTextDocument document;
    document.setHtml(link->text());
    link->setAccessibleName(document.toPlainText().simplified());
    // The address too: screen readers over AT-SPI get a link's name and
    // description, not the value the link's interface holds.
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    link->setAccessibleDescription(tr("Opens %1 in the web browser.").arg(href.match(link->text()).captured(1)));
  }
}
