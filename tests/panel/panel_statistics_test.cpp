// The statistics box against a local HTTPS server: the window's refresh runs
// the real request; only the server's base address is replaced by the
// loopback server's, since the shipped one is a build setting.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "BuildSettings.h"
#include "net/ApiClient.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"
#include "tests/support/QtSkipReport.h"
#include "tests/support/TlsFixture.h"

using tarnwall::test::PanelDoubles;
using tarnwall::test::PanelLogFile;

namespace {

const QString kEmptyParagraph = QStringLiteral("<html><head/><body><p><br/></p></body></html>");
const std::string kStatisticsPath = "/api/v2/statistics/global-summary";

// Returns the newest non-empty line. A file ending in a newline splits into a last empty piece, so
// "a\nb\n" gives "a", "b" and "", and the backward walk returns "b". A log that does not exist yet
// gives a null string, which lets the QTRY macros call this again until the line turns up.
QString LastLogLine() {
  QFile file(PanelLogFile());
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->isEmpty()) return QString::fromUtf8(*it);
  }
  return {};
}

}  // namespace

// One server lasts for the whole class while each data row builds its own window. The server's
// handlers read the members below at request time, so a test sets status, body and redirect before
// it calls makeWindow.
class PanelStatisticsTest : public QObject {
  Q_OBJECT

 private:
  PanelDoubles doubles;
  std::unique_ptr<tarnwall::test::LocalHttpsServer> server;
  // Guards targets, which the server's handler appends to while the test thread polls its size.
  std::mutex targetsMutex;
  std::vector<std::string> targets;  // request targets the server saw
  std::atomic<int> status{200};
  std::atomic<bool> redirect{false};
  std::string body;
  std::string base;
  std::unique_ptr<TarnwallGUI> window;

  QLabel* statistics() { return window->findChild<QLabel*>(QStringLiteral("lblStatistics")); }

  // Holds the lock just long enough to read the count, so QTRY_COMPARE can evaluate it repeatedly
  // while the handler still gets its turn.
  std::size_t Targets() {
    std::lock_guard lock(targetsMutex);
    return targets.size();
  }

  void makeWindow(const std::string& baseAddress) {
    // Set before the window exists, because the constructor already triggers a refresh that reads
    // it.
    base = baseAddress;
    auto services = doubles.Services();
    services.statistics = [this](const std::string& shipped, const std::string& suffix) {
      // An address other than the build setting gets an empty optional and no request is sent, so
      // a window that passes the wrong address fails the tests that wait for a reply or a log
      // line.
      if (shipped != TARNWALL_SERVER_ADDRESS) return std::optional<tarnwall::Response>{};
      return tarnwall::StatisticsRequest(base, suffix);
    };
    window = std::make_unique<TarnwallGUI>(std::move(services));
  }

 private slots:
  void initTestCase() {
    tarnwall::test::TrustTestCa();
    server = std::make_unique<tarnwall::test::LocalHttpsServer>();
    server->Server().Get(kStatisticsPath, [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block frees the lock before the reply is built. Recording comes ahead of the
        // redirect branch, so a redirected request is counted too, while the follow-up to /final
        // is not.
        std::lock_guard lock(targetsMutex);
        targets.push_back(req.target);
      }
      if (redirect) {
        res.set_redirect("/final");
        return;
      }
      res.status = status;
      res.set_content(body, "text/html; charset=utf-8");
    });
    server->Server().Get("/final", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/plain; charset=utf-8");
    });
    server->Start();
  }
  void cleanupTestCase() { server.reset(); }
  void init() {
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    // Without this, a line left by an earlier row could satisfy LastLogLine at once, and the check
    // that success writes no log would fail.
    QFile::remove(PanelLogFile());
    std::lock_guard lock(targetsMutex);
    targets.clear();
  }
  // Destroys the window after each row, before the next init replaces the doubles it was built on.
  void cleanup() { window.reset(); }

  // Markup is rendered (rebuilt without anything it could load), plain text
  // shown as it is.
  void replyReplacesTheLabel_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("rich");
    QTest::newRow("200 with markup") << 200 << QStringLiteral("<b>1 234</b> hosts blocked today")
                                     << QStringLiteral("1 234 hosts blocked today") << true;
    // 399 is the last code taken as a success; the failure rows start right above it at 400.
    QTest::newRow("399 plain text") << 399 << QStringLiteral("12 attacks stopped, \u00e5\u00e4\u00f6")
                                    << QStringLiteral("12 attacks stopped, \u00e5\u00e4\u00f6") << false;
    // An empty reply still replaces the label: its text becomes empty, which differs from the
    // start paragraph and ends the wait.
    QTest::newRow("200 empty body") << 200 << QString() << QString() << false;
  }
  void replyReplacesTheLabel() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, words);
    QFETCH(bool, rich);
    status = code;
    body = text.toStdString();
    makeWindow(server->BaseAddress());
    QCOMPARE(statistics()->text(), kEmptyParagraph);  // until the reply arrives
    QTRY_VERIFY(statistics()->text() != kEmptyParagraph);
    QCOMPARE(statistics()->textFormat(), rich ? Qt::RichText : Qt::PlainText);
    if (rich) {
      QTextDocument shown;
      // The label holds rebuilt markup, not the body's own, so both are compared as the words a
      // reader sees.
      shown.setHtml(statistics()->text());
      QCOMPARE(shown.toPlainText(), words);
    } else {
      QCOMPARE(statistics()->text(), text);
    }
    QVERIFY(!QFile::exists(PanelLogFile()));
  }

  void failureLogsAndKeepsTheLabel_data() {
    QTest::addColumn<int>("code");
    QTest::newRow("400") << 400;
    QTest::newRow("404") << 404;
    QTest::newRow("500") << 500;
  }
  void failureLogsAndKeepsTheLabel() {
    QFETCH(int, code);
    status = code;
    body = "must not be shown";
    makeWindow(server->BaseAddress());
    QTRY_VERIFY(LastLogLine().endsWith(QStringLiteral("Network error: HTTP status %1").arg(code)));
    // Keeps the event loop running a little longer, so a label change arriving after the log line
    // would be caught.
    QTest::qWait(50);
    QCOMPARE(statistics()->text(), kEmptyParagraph);
  }

  void unreachableServerLogsNoStatus() {
    // No connection means no HTTP code, so the log line carries "No status" where the number would
    // stand.
    makeWindow("https://localhost:1");  // nothing listens there
    QTRY_VERIFY(LastLogLine().endsWith(QStringLiteral("Network error: HTTP status No status")));
    QCOMPARE(statistics()->text(), kEmptyParagraph);
  }

  void pathWithoutLanguageIsTheStatisticsPathAlone() {
    status = 200;
    body = "x";
    makeWindow(server->BaseAddress());
    QTRY_COMPARE(Targets(), std::size_t(1));
    // Taken after the wait, not before: Targets() locks the same mutex, which is not recursive.
    std::lock_guard lock(targetsMutex);
    QCOMPARE(QString::fromStdString(targets.front()), QString::fromStdString(kStatisticsPath + "?locale="));
  }

  // After "SV" the next request carries the Swedish code right after the
  // statistics path, and its failure line is framed in Swedish.
  void afterSwedishThePathAndTheFailureLineAreSwedish() {
    status = 500;
    body = "must not be shown";
    makeWindow(server->BaseAddress());
    // The first failure has to be logged before the click, so that its line is still the English
    // one.
    QTRY_VERIFY(LastLogLine().endsWith(QStringLiteral("Network error: HTTP status 500")));
    window->findChild<QPushButton*>(QStringLiteral("btnLanguageSV"))->click();
    QTRY_COMPARE(Targets(), std::size_t(2));
    {
      // Scoped so the lock is gone before the polling below.
      std::lock_guard lock(targetsMutex);
      QCOMPARE(QString::fromStdString(targets.back()), QString::fromStdString(kStatisticsPath + "?locale=sv_SE"));
    }
    QTRY_VERIFY2(LastLogLine().contains(QStringLiteral("] tarnwall: N\u00e4tverksfel: HTTP-status 500")),
                 qPrintable(LastLogLine()));
    QVERIFY(LastLogLine().endsWith(QStringLiteral("N\u00e4tverksfel: HTTP-status 500")));
    QCOMPARE(statistics()->text(), kEmptyParagraph);
  }

  void redirectIsFollowed() {
    redirect = true;
    status = 200;
    body = "after the redirect";
    makeWindow(server->BaseAddress());
    QTRY_COMPARE(statistics()->text(), QStringLiteral("after the redirect"));
    redirect = false;
  }

  void timerRefreshesEveryFiveMinutes() {
    makeWindow(server->BaseAddress());
    const auto timers = window->findChildren<QTimer*>(QStringLiteral("statisticsTimer"), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QVERIFY(timers.front()->isActive());
    QVERIFY(!timers.front()->isSingleShot());
    // In milliseconds: 5 * 60 * 1000. The test fires the signal itself instead of waiting that
    // long.
    QCOMPARE(timers.front()->interval(), 300000);
    QTRY_COMPARE(Targets(), std::size_t(1));  // the constructor's refresh
    // The timer's signal is private to QTimer and cannot be emitted from here, so it is invoked by
    // name.
    QMetaObject::invokeMethod(timers.front(), "timeout");
    QTRY_COMPARE(Targets(), std::size_t(2));
  }

  void windowGoneWhileInFlightDropsTheText() {
    status = 200;
    body = "late";
    makeWindow(server->BaseAddress());
    window.reset();  // the reply may still arrive: it must land nowhere
    // There is nothing left to compare; the wait gives a late reply time to arrive, and the test
    // passes if the process survives it.
    QTest::qWait(300);
  }
};

TARNWALL_QT_TEST_MAIN(PanelStatisticsTest)

#include "panel_statistics_test.moc"
