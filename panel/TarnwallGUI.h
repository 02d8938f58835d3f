// The control panel's only window: service status and switch, the statistics
// box, the vendor links, the version and the language buttons. Its form is
// TarnwallGUI.ui; the widgets belong to the window, `ui` only points at them.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTranslator>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "panel/AdministratorRights.h"
#include "panel/PanelServices.h"
#include "panel/StatisticsText.h"

namespace Ui {
class TarnwallGUI;
}
namespace tarnwall::panel {
class StatisticsTip;
}
class QTimer;
class ServiceControl;
struct StatisticsTarget;

// The one service-control object of the process, set by the window's
// constructor before its thread starts; the window's handlers reach the
// service through it. Null while no window exists.
extern ServiceControl* serviceControl;

// How the window starts beyond its services: both empty for a plain start.
struct PanelOptions {
  // A language code to start in (the one an elevated restart carries);
  // empty: the user's preferred languages decide.
  QString language;
  // Where this panel listens (PanelInstance); an elevated copy it asks for
  // reports there that it runs. Empty: no such report can arrive.
  QString instanceName;
};

class TarnwallGUI : public QMainWindow, public tarnwall::panel::AdministratorRights {
  Q_OBJECT

 public:
  // Installs the start-up translation, builds the form, runs the
  // administrator check, starts the service-control thread, the first
  // statistics refresh and the five-minute statistics timer. `services`
  // carries the service manager, the process rights, the modal boxes and the
  // statistics request.
  explicit TarnwallGUI(tarnwall::panel::PanelServices services, QWidget* parent = nullptr, PanelOptions options = {});
  // Stops the service-control thread before anything else goes.
  ~TarnwallGUI() override;

  // True when the caller may go ahead now. Without administrator rights the
  // user is asked whether to restart the panel elevated; on Yes the restart
  // is requested and false returned: the panel quits once the elevated copy
  // reports that it runs (onElevatedCopyStarted), and stays, saying why,
  // when the restart fails or is cancelled. While a restart is pending no
  // question is asked again. GUI thread only.
  bool requireAdministrator() override;

  // The result of the administrator check, fixed at construction.
  bool hasAdministratorRights() const override { return isAdministrator; }

  // Starts one statistics refresh on a detached thread of its own and returns
  // at once. A reply (status 200..399) replaces the text of lblStatistics in
  // the GUI thread, also with an empty body, made safe first
  // (PrepareStatisticsText); a failure writes one line to the log and marks
  // the text shown as not updated. A reply that arrives after the window has
  // gone is dropped. GUI thread only.
  void refreshStatistics();

  // Switches the interface language: `code` is the source-language code
  // (English, no catalogue) or a code that names an embedded catalogue.
  // Re-labels the form, refreshes the statistics and the status line and
  // rewrites the version label. A catalogue that does not load writes one log
  // line and ends the switch there, with the translator left removed.
  void switchLanguage(const QString& code);

  // The language code in use: empty until a catalogue or a button chose one.
  QString language() const { return currentLanguage; }

  // A line of the status area: `text` may be cut to fit, `tail` (the code)
  // stays; the whole line is text + tail.
  struct Said {
    QString text;
    QString tail;
  };

 public slots:
  // `status` is shown as it is; the switch follows `state`.
  void onServiceStatusChanged(const QString& status, quint32 state);
  void onServiceErrorOccurred(const QString& error);
  void onServiceToggleClicked();
  // The elevated copy runs: quits when this window asked for it.
  void onElevatedCopyStarted();
  // Brings the window to the front (a second start of the panel asked).
  void bringToFront();
  // Opens one of the form's links: as the logged-on user when this panel
  // runs with rights that user lent it, else in the system's browser.
  void openLink(const QString& url);

 protected:
  // Enter and Return act on the focused switch and buttons as a click does;
  // hovering the statistics box opens the statistics tip.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the status area under the switch says, kept as data so that a
  // language switch can say it again.
  // A refusal, a failed elevation and a quick stop belong to the state shown
  // with them and go when the service's state changes.
  enum class Message { None, ControlRefused, ElevationPending, ElevationFailed, StoppedAfterStart, LinkNotOpened };

  // The first of the user's preferred interface languages with an embedded
  // catalogue (or `language` when given and embedded), installed before the
  // form is built.
  void installStartupTranslation(const QString& language);
  // Installs Qt's own catalogue for `localeName` when the system has one.
  void installQtTranslation(const QString& localeName);
  // The line of the last report, built in the current language.
  void showStatusLine();
  void showMessage(Message message, std::uint32_t code = 0);
  Said messageText() const;
  // Names, descriptions and roles for assistive technology, in the current
  // language; run after every retranslateUi.
  void describeForReaders();
  // Tab order, Enter handling and focus marks; once, after setupUi.
  void setUpKeyboard();
  void checkElevation();
  void elevationFailed(std::uint32_t code);
  void showStatistics(const tarnwall::panel::StatisticsText& text);
  void markStatisticsStale();

  bool isAdministrator = false;
  QString version;
  std::string serverAddress;
  std::string logFilePath;
  QTranslator translator;
  QString currentLanguage;
  std::unique_ptr<Ui::TarnwallGUI> ui;  // the form's pointers; the widgets are the window's children

  // Qt's own catalogue for the language of `translator` (the texts of Qt's
  // own widgets), from the system's Qt translations; installed and removed
  // with `translator`, and missing quietly where none is installed.
  QTranslator qtTranslator;
  // The last report of the service control: an error, or a state.
  struct Report {
    bool error = false;
    std::uint32_t state = 0;
  };
  std::optional<Report> shownReport;
  Message shownMessage = Message::None;
  std::uint32_t messageCode = 0;
  // When the service was last started on this panel's click, until a report
  // after the watch ended or a stop was seen: a stop seen within the watch
  // is told as a stop right after the start.
  std::optional<std::chrono::steady_clock::time_point> startAskedAt;

  std::unique_ptr<tarnwall::platform::Privileges> privileges;
  std::unique_ptr<tarnwall::panel::Dialogs> dialogs;
  tarnwall::panel::StatisticsFetch fetchStatistics;
  // Where refresh threads deliver; shared with them, emptied when the window
  // goes.
  std::shared_ptr<StatisticsTarget> statisticsTarget;
  QTimer* statisticsTimer = nullptr;  // child of the window, every 5 minutes
  // The whole statistics text on hover, a window owned by lblStatistics;
  // shown only while the text is larger than the box (statisticsCut).
  tarnwall::panel::StatisticsTip* statisticsTip = nullptr;
  bool statisticsCut = false;

  QString instanceName;
  // Set from a started elevated restart until it fails; while set the panel
  // waits for the elevated copy's report.
  bool awaitingElevatedCopy = false;
  QTimer* elevationWatch = nullptr;  // polls the restart's outcome
};
