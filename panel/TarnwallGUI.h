// The control panel's only window: service status and switch, the statistics
// box, the vendor links, the version and the language buttons. Its form is
// TarnwallGUI.ui; the widgets belong to the window, `ui` only points at them.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTranslator>

#include <memory>
#include <optional>
#include <string>

#include "panel/PanelServices.h"

namespace Ui {
class TarnwallGUI;
}
class QTimer;
class ServiceControl;
struct StatisticsTarget;

// The one service-control object of the process, set by the window's
// constructor before its thread starts; the window's handlers reach the
// service through it. Null while no window exists.
extern ServiceControl* serviceControl;

class TarnwallGUI : public QMainWindow {
  Q_OBJECT

 public:
  // Installs the start-up translation, builds the form, runs the
  // administrator check, starts the service-control thread, the first
  // statistics refresh and the five-minute statistics timer. `services`
  // carries the service manager, the process rights, the modal boxes and the
  // statistics request.
  explicit TarnwallGUI(tarnwall::panel::PanelServices services, QWidget* parent = nullptr);
  // Stops the service-control thread before anything else goes.
  ~TarnwallGUI() override;

  // True when the caller may go ahead now. Without administrator rights the
  // user is asked whether to restart the panel elevated; on Yes the restart
  // is requested, a failure shown with its system code, the application told
  // to quit, and false returned all the same. GUI thread only.
  bool requireAdministrator();

  // The result of the administrator check, fixed at construction.
  bool hasAdministratorRights() const { return isAdministrator; }

  // Starts one statistics refresh on a detached thread of its own and returns
  // at once. A reply (status 200..399) replaces the text of lblStatistics in
  // the GUI thread, also with an empty body; a failure writes one line to the
  // log and leaves the label alone. A reply that arrives after the window has
  // gone is dropped. GUI thread only.
  void refreshStatistics();

  // Switches the interface language: `code` is the source-language code
  // (English, no catalogue) or a code that names an embedded catalogue.
  // Re-labels the form, refreshes the statistics and the status line and
  // rewrites the version label. A catalogue that does not load writes one log
  // line and ends the switch there, with the translator left removed.
  void switchLanguage(const QString& code);

 public slots:
  void onServiceStatusChanged(const QString& status);
  void onServiceErrorOccurred(const QString& error);
  void onServiceToggleClicked();

 private:
  // The first of the user's preferred interface languages with an embedded
  // catalogue, installed before the form is built.
  void installStartupTranslation();
  // Installs Qt's own catalogue for `localeName` when the system has one.
  void installQtTranslation(const QString& localeName);
  // Sets lblServiceStatus to `line`, after the error prefix when the last
  // report was an error.
  void showStatusLine(const QString& line);

  bool isAdministrator = false;
  QString version;
  std::string serverAddress;
  std::string logFilePath;
  QTranslator translator;
  QString currentLanguage;
  Ui::TarnwallGUI* ui;

  // Qt's own catalogue for the language of `translator` (the texts of Qt's
  // own widgets), from the system's Qt translations; installed and removed
  // with `translator`, and missing quietly where none is installed.
  QTranslator qtTranslator;
  // The last line the service control reported, as it came, so that a
  // language switch can show it again in the new language even when the
  // refresh that follows reports nothing (no manager, no service).
  struct ShownReport {
    QString line;
    bool error = false;
  };
  std::optional<ShownReport> shownReport;

  std::unique_ptr<tarnwall::platform::Privileges> privileges;
  std::unique_ptr<tarnwall::panel::Dialogs> dialogs;
  tarnwall::panel::StatisticsFetch fetchStatistics;
  // Where refresh threads deliver; shared with them, emptied when the window
  // goes.
  std::shared_ptr<StatisticsTarget> statisticsTarget;
  QTimer* statisticsTimer = nullptr;  // child of the window, every 5 minutes
};
