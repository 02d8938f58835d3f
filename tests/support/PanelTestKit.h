// The panel tests' kit: the window's boundaries as doubles (a service
// manager with the protection service installed, the process rights, the
// modal boxes, the statistics request), widget lookup by object name, and a
// main that runs the panel's own start-up before the cases.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "panel/PanelServices.h"
#include "panel/Startup.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/FakePanelDialogs.h"
#include "tests/support/FakePrivileges.h"
#include "tests/support/FakeServiceManager.h"
#include "tests/support/QtSkipReport.h"

namespace tarnwall::test {

inline const std::u16string kServiceName = u"" TARNWALL_SERVICE_NAME;

// The statistics request answered without a network: every call recorded,
// the answer scripted (a reply with an empty body unless set). Any thread.
struct FakeStatistics {
  std::mutex mutex;
  std::optional<Response> answer = Response{200, "", std::nullopt};
  std::vector<std::pair<std::string, std::string>> calls;  // base address, path suffix

  std::size_t Calls() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::pair<std::string, std::string> LastCall() {
    std::lock_guard lock(mutex);
    return calls.back();
  }
};

struct PanelDoubles {
  std::shared_ptr<FakeServiceManager::State> manager = std::make_shared<FakeServiceManager::State>();
  std::shared_ptr<FakePrivileges::State> privileges = std::make_shared<FakePrivileges::State>();
  std::shared_ptr<FakePanelDialogs::State> dialogs = std::make_shared<FakePanelDialogs::State>();
  std::shared_ptr<FakeStatistics> statistics = std::make_shared<FakeStatistics>();

  panel::PanelServices Services() const {
    return panel::PanelServices{std::make_unique<FakeServiceManager>(manager),
                                std::make_unique<FakePrivileges>(privileges),
                                std::make_unique<FakePanelDialogs>(dialogs),
                                [fake = statistics](const std::string& base, const std::string& suffix) {
                                  std::lock_guard lock(fake->mutex);
                                  fake->calls.emplace_back(base, suffix);
                                  return fake->answer;
                                }};
  }
};

// The descendant of `root` named `name`; a missing one ends the test program
// at once with its name, since every later step would fail on it anyway.
template <typename T>
T* FindWidget(const QWidget& root, const char* name) {
  T* found = root.findChild<T*>(QString::fromUtf8(name));
  if (found == nullptr) qFatal("no widget %s", name);
  return found;
}

// The usual fixture of a window test: the doubles a case sets up, the window
// made on them, and lookup of its widgets. Test classes derive from it (and
// declare Q_OBJECT themselves).
class PanelWindowCase : public QObject {
 protected:
  PanelDoubles doubles;
  std::unique_ptr<TarnwallGUI> window;

  void makeWindow() { window = std::make_unique<TarnwallGUI>(doubles.Services()); }
  template <typename T>
  T* widget(const char* name) {
    return FindWidget<T>(*window, name);
  }
};

// Answers the next modal box, shown by code that runs after this call: once
// the box's own event loop runs, `look` sees the box, then `answer` is
// clicked. A box that never shows ends the test program.
inline void AnswerNextBox(std::function<void(QMessageBox&)> look, QMessageBox::StandardButton answer) {
  QTimer::singleShot(0, [look = std::move(look), answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) qFatal("no modal box to answer");
    look(*box);
    box->button(answer)->click();
  });
}

// The text of one of the window's link labels: a link to `path` on the
// vendor's web host, reading `text`.
inline QString LinkLabelText(const char* path, const char* text) {
  return QStringLiteral("<html><head/><body><p><a href=\"https://%1%2\">%3</a></p></body></html>")
      .arg(QStringLiteral(TARNWALL_WEB_HOST), QString::fromUtf8(path), QString::fromUtf8(text));
}

// The panel's log, beside the program that runs it.
inline QString PanelLogFile() { return QCoreApplication::applicationDirPath() + QStringLiteral("/TarnwallPanel.log"); }

// What `widget` paints of itself, without its children and without anything
// behind it, on a transparent ground.
inline QImage OwnPaint(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  return image;
}

}  // namespace tarnwall::test

// A Qt Test main that first sets the panel up as its own main does (scaling,
// palette, application object, font), so the cases see the panel's look.
#define TARNWALL_PANEL_TEST_MAIN(TestClass)                             \
  int main(int argc, char* argv[]) {                                    \
    return tarnwall::panel::RunPanelApplication(argc, argv, [&] {       \
      TestClass test;                                                   \
      return tarnwall::test::RunQtTestReportingSkips(test, argc, argv); \
    });                                                                 \
  }
