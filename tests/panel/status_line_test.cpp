// The status line as a pure function: the state table, the line built for
// each state in English and in Swedish, which states count as active, and
// the error line.
#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTranslator>
#include <QtTest>

#include <cstdint>

#include "panel/Startup.h"
#include "panel/StatusLine.h"

using tarnwall::panel::ErrorLine;
using tarnwall::panel::IsActiveState;
using tarnwall::panel::StatusLine;

namespace {

// The colour of a line built as "<span style='color: C;'>TEXT</span>", and
// its text; empty strings when the line has another shape.
std::pair<QString, QString> Split(const QString& line) {
  // The colour group stops at the first quote or semicolon and the anchors bind the whole line, so
  // extra markup before or after the span gives no match. The error line, for example, splits into
  // "#FF7B7B" and "Protection Service: Error".
  static const QRegularExpression shape(QStringLiteral("^<span style='color: ([^;']+);'>(.*)</span>$"));
  const QRegularExpressionMatch m = shape.match(line);
  return m.hasMatch() ? std::pair{m.captured(1), m.captured(2)} : std::pair{QString(), QString()};
}

}  // namespace

class StatusLineTest : public QObject {
  Q_OBJECT

 private:
  // Loaded once and then installed and removed by the tests; installing does not hand over
  // ownership, so it stays a member that outlives each use.
  QTranslator swedish;

  // A failed QVERIFY returns only from this helper: the test is marked failed, but its caller runs
  // on.
  void inSwedish(bool on) {
    if (on) {
      QVERIFY(QCoreApplication::installTranslator(&swedish));
    } else {
      QCoreApplication::removeTranslator(&swedish);
    }
  }

 private slots:
  // Runs once before the tests, and a failure here skips them all. The ":/" path is read from Qt's
  // resources, hence InitResources first.
  void initTestCase() {
    tarnwall::panel::InitResources();
    QVERIFY(swedish.load(QStringLiteral(":/translations/TarnwallGUI_sv_SE.qm")));
  }
  // Runs after every test function and every data row, so a test that returns early on a failed
  // check, or ends in Swedish, leaves no translator to the next. Removing one that is not
  // installed does no harm.
  void cleanup() { inSwedish(false); }

  void lines_data() {
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("swedish");
    QTest::addColumn<bool>("active");
    QTest::newRow("1 stopped") << 1u << "Protection Service: Inactive"
                               << "Skyddstjänst: Inaktiv" << false;
    QTest::newRow("2 start pending") << 2u << "Protection Service: Active"
                                     << "Skyddstjänst: Aktiv" << true;
    QTest::newRow("3 stop pending") << 3u << "Protection Service: Inactive"
                                    << "Skyddstjänst: Inaktiv" << false;
    QTest::newRow("4 running") << 4u << "Protection Service: Active"
                               << "Skyddstjänst: Aktiv" << true;
    QTest::newRow("5 continue pending") << 5u << "Protection Service: Active"
                                        << "Skyddstjänst: Aktiv" << true;
    QTest::newRow("6 pause pending") << 6u << "Protection Service: Active"
                                     << "Skyddstjänst: Aktiv" << true;
    QTest::newRow("7 paused") << 7u << "Protection Service: Active"
                              << "Skyddstjänst: Aktiv" << true;
    // Outside 1 to 7 the number itself is the text, and the state is not active.
    QTest::newRow("0 below the table") << 0u << "Protection Service: 0"
                                       << "Skyddstjänst: 0" << false;
    QTest::newRow("8 above the table") << 8u << "Protection Service: 8"
                                       << "Skyddstjänst: 8" << false;
    // The largest 32-bit value would show as -1 if the number were formatted as signed.
    QTest::newRow("largest number") << 4294967295u << "Protection Service: 4294967295"
                                    << "Skyddstjänst: 4294967295" << false;
  }
  void lines() {
    QFETCH(uint, state);
    QFETCH(QString, english);
    QFETCH(QString, swedish);
    QFETCH(bool, active);
    // The text is translated during the call, so each line is built while its language is in
    // force.
    const QString englishLine = StatusLine(state);
    inSwedish(true);
    const QString swedishLine = StatusLine(state);
    inSwedish(false);

    const auto [colour, text] = Split(englishLine);
    QCOMPARE(text, english);
    // The Swedish line must carry the English line's colour: translation changes the text only.
    QCOMPARE(Split(swedishLine), std::pair(colour, swedish));
    QVERIFY2(QRegularExpression(QStringLiteral("^#[0-9A-F]{6}$")).match(colour).hasMatch(), qPrintable(colour));
    QCOMPARE(IsActiveState(state), active);
  }

  // Every state has a colour of its own; none is the error line's, and the
  // states outside the table share one.
  void coloursOfTheirOwn() {
    QSet<QString> colours{Split(ErrorLine()).first, Split(StatusLine(0)).first};
    for (std::uint32_t state = 1; state <= 7; ++state) colours.insert(Split(StatusLine(state)).first);
    // The error line, one state outside the table and seven inside make 2 + 7 = 9; any shared
    // colour would shrink the set.
    QCOMPARE(colours.size(), 9);
    QCOMPARE(Split(StatusLine(0)).first, Split(StatusLine(99)).first);
  }

  void errorLine() {
    QCOMPARE(ErrorLine(), QStringLiteral("<span style='color: #FF7B7B;'>Protection Service: Error</span>"));
    inSwedish(true);
    QCOMPARE(ErrorLine(), QStringLiteral("<span style='color: #FF7B7B;'>Skyddstjänst: Fel</span>"));
  }
};

// Installing a translator needs an application object; this main creates a QCoreApplication, so no
// display is required.
QTEST_GUILESS_MAIN(StatusLineTest)

#include "status_line_test.moc"
