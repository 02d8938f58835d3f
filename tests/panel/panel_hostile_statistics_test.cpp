// Hostile statistics bodies through the window's real refresh path (only the
// network is a double): whatever the body names, the panel opens no file,
// reads no device, stays within its memory and keeps answering; plain text
// is shown exactly as it came.
//
// Opened files are seen from outside the code under test: a canary picture
// whose access time is set far into the past is read only if something
// opens it (the file system updates an access time older than the change
// time on a read). The detector is proven on each run by a read of our own.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#include <functional>
#include <memory>

#include "panel/StatisticsText.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::testing::PanelDoubles;

namespace {

// Resident memory of this process in KiB, from /proc/self/status.
qint64 ResidentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLongLong();
  }
  return -1;
}

// Growth allowed while one body is shown: far below what reading a device
// or decoding a huge picture takes, far above a label's text.
constexpr qint64 kMaxGrowthKiB = 150 * 1024;

}  // namespace

class PanelHostileStatisticsTest : public tarnwall::testing::PanelWindowCase {
  Q_OBJECT

 private:
  QTemporaryDir dir;
  QString canary;  // a real picture nobody may open
  QString sheet;   // a real style sheet nobody may open

  QDateTime lastRead(const QString& path) { return QFileInfo(path).lastRead(); }
  void ageAccessTime(const QString& path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileAccessTime));
  }

  // Shows `body` as the server's reply and returns once the label holds it.
  void deliver(const QString& body) {
    doubles.statistics->answer = tarnwall::Response{200, body.toStdString(), std::nullopt};
    QLabel* label = widget<QLabel>("lblStatistics");
    const QString before = label->text();
    window->refreshStatistics();
    // The label changes when the reply has been made safe and shown.
    QTRY_VERIFY_WITH_TIMEOUT(label->text() != before, 60000);
    // Lay out and paint it, and its tool tip, as a user would see them.
    window->grab();
    if (!label->toolTip().isEmpty()) {
      QToolTip::showText(label->mapToGlobal(QPoint(1, 1)), label->toolTip(), label);
      if (QWidget* tip = QApplication::topLevelAt(label->mapToGlobal(QPoint(1, 1)))) tip->grab();
      QToolTip::hideText();
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    canary = dir.filePath(QStringLiteral("canary.png"));
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(canary));
    sheet = dir.filePath(QStringLiteral("canary.css"));
    QFile css(sheet);
    QVERIFY(css.open(QIODevice::WriteOnly));
    css.write("p { font-size: 300pt; }");
  }

  void init() {
    doubles = PanelDoubles{};
    doubles.privileges->administrator = true;
    makeWindow();
    window->show();
    // The constructor's own refresh (an empty reply) lands first.
    QTRY_COMPARE(widget<QLabel>("lblStatistics")->text(), QString());
  }
  void cleanup() { window.reset(); }

  // The access-time detector sees a read: without this, a passing case
  // below would prove nothing on this file system.
  void detectorSeesARead() {
    for (const QString& path : {canary, sheet}) {
      ageAccessTime(path);
      const QDateTime aged = lastRead(path);
      QFile file(path);
      QVERIFY(file.open(QIODevice::ReadOnly));
      file.readAll();
      file.close();
      if (lastRead(path) == aged) QSKIP("this file system does not update access times; nothing to detect with");
    }
  }

  void hostileBodies_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("plain");  // shown as plain text, exactly as it came
    const QString c = canary;
    const QString s = sheet;
    QTest::newRow("local picture") << QStringLiteral("<p>12 blocked</p><img src=\"%1\">").arg(c) << false;
    QTest::newRow("local picture as file URL") << QStringLiteral("<b>x</b><img src='file://%1'>").arg(c) << false;
    QTest::newRow("local picture, @2x variant asked")
        << QStringLiteral("<b>x</b><img src=\"%1\" width=10>").arg(QString(c).replace(".png", "@2x.png")) << false;
    QTest::newRow("table background") << QStringLiteral("<table background=\"%1\"><tr><td>x</td></tr></table>").arg(c)
                                      << false;
    QTest::newRow("block background") << QStringLiteral("<p style=\"background-image: url(%1)\">x</p>").arg(c) << false;
    QTest::newRow("style sheet link")
        << QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"></head><body><p>x</p></body></html>").arg(s)
        << false;
    QTest::newRow("device") << QStringLiteral("<b>x</b><img src='/dev/zero'>") << false;
    QTest::newRow("standard input") << QStringLiteral("<b>x</b><img src='/proc/self/fd/0'>") << false;
    QTest::newRow("huge picture")
        << QStringLiteral("<b>x</b><img src=\"%1\" width=\"200000\" height=\"200000\">").arg(c) << false;
    QTest::newRow("huge font") << QStringLiteral("<p style=\"font-size:200000pt\">W</p>") << false;
    QString nested;
    for (int i = 0; i < 3000; ++i) nested += QStringLiteral("<table><tr><td>");
    QTest::newRow("nesting without end") << nested << true;
    QString endless;
    while (endless.size() < 1024 * 1024) endless += QStringLiteral("<b><i><u>many ");
    QTest::newRow("endless markup") << endless << true;
    QTest::newRow("plain text with < and &") << QStringLiteral("a < 3000 & b > 1") << true;
    QTest::newRow("plain text with an entity") << QStringLiteral("AT&T: 5 < 6 &amp; done") << true;
  }
  void hostileBodies() {
    QFETCH(QString, body);
    QFETCH(bool, plain);
    for (const QString& path : {canary, sheet}) ageAccessTime(path);
    const QDateTime canaryRead = lastRead(canary);
    const QDateTime sheetRead = lastRead(sheet);
    const qint64 before = ResidentKiB();

    deliver(body);

    QCOMPARE(lastRead(canary), canaryRead);
    QCOMPARE(lastRead(sheet), sheetRead);
    const qint64 after = ResidentKiB();
    qInfo("resident memory %lld KiB before, %lld KiB after", before, after);
    QVERIFY2(after - before < kMaxGrowthKiB, qPrintable(QStringLiteral("%1 KiB more").arg(after - before)));
    // Still answering: a queued call runs.
    bool answered = false;
    QTimer::singleShot(0, window.get(), [&] { answered = true; });
    QTRY_VERIFY(answered);

    QLabel* label = widget<QLabel>("lblStatistics");
    if (plain) {
      QCOMPARE(label->textFormat(), Qt::PlainText);
      const QString expected = body.size() > tarnwall::panel::kMaxStatisticsChars
                                   ? body.left(tarnwall::panel::kMaxStatisticsChars) + QChar(0x2026)
                                   : body;
      QCOMPARE(label->text(), expected);
    } else {
      QCOMPARE(label->textFormat(), Qt::RichText);
      QVERIFY(!label->text().contains(QLatin1String("<img"), Qt::CaseInsensitive));
      QVERIFY(!label->text().contains(canary));
    }
  }

  // Markup that is harmless is still rendered: bold stays bold, the words
  // stay the words.
  void harmlessMarkupIsRendered() {
    deliver(QStringLiteral("<b>1 234</b> hosts blocked today"));
    QLabel* label = widget<QLabel>("lblStatistics");
    QCOMPARE(label->textFormat(), Qt::RichText);
    QTextDocument shown;
    shown.setHtml(label->text());
    QCOMPARE(shown.toPlainText(), QStringLiteral("1 234 hosts blocked today"));
    QVERIFY(shown.begin().begin().fragment().charFormat().fontWeight() > QFont::Normal);
  }

  // Text longer than the box can be read whole in the tool tip; a short one
  // has none.
  void longTextHasATooltip() {
    QLabel* label = widget<QLabel>("lblStatistics");
    deliver(QStringLiteral("<p>short</p>"));
    QVERIFY(label->toolTip().isEmpty());
    QString lines;
    for (int i = 0; i < 12; ++i) lines += QStringLiteral("<p>line %1 of a longer text than the box holds</p>").arg(i);
    deliver(lines);
    QTextDocument tip;
    tip.setHtml(label->toolTip());
    QVERIFY(tip.toPlainText().contains(QStringLiteral("line 11 of a longer text")));
    QVERIFY(label->accessibleDescription().contains(QStringLiteral("line 11")));
  }

  // A failed refresh marks the text shown as not updated; the next reply
  // takes the mark away.
  void failedRefreshMarksTheTextStale() {
    QLabel* stale = widget<QLabel>("lblStatisticsStale");
    deliver(QStringLiteral("12 blocked"));
    QVERIFY(!stale->isVisible());
    doubles.statistics->answer = tarnwall::Response{503, "down", std::nullopt};
    window->refreshStatistics();
    QTRY_VERIFY(stale->isVisible());
    QCOMPARE(widget<QLabel>("lblStatistics")->text(), QStringLiteral("12 blocked"));
    deliver(QStringLiteral("13 blocked"));
    QVERIFY(!stale->isVisible());
  }

  // Each limit on its own, at its boundary: nesting one level past the
  // deepest laid out (with few tables), and one table past the most (with
  // no nesting), are shown plain; the boundary itself is still rendered.
  void limitsEachAtItsBoundary_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("plain");
    const auto nested = [](int depth) {
      return QStringLiteral("<table><tr><td>").repeated(depth) + QStringLiteral("deep") +
             QStringLiteral("</td></tr></table>").repeated(depth);
    };
    const auto siblings = [](int count) {
      return QStringLiteral("<table><tr><td>t</td></tr></table>").repeated(count);
    };
    QTest::newRow("nested 8 deep") << nested(8) << false;
    QTest::newRow("nested 9 deep") << nested(9) << true;
    QTest::newRow("64 tables side by side") << siblings(64) << false;
    QTest::newRow("65 tables side by side") << siblings(65) << true;
  }
  void limitsEachAtItsBoundary() {
    QFETCH(QString, body);
    QFETCH(bool, plain);
    const auto shown = tarnwall::panel::PrepareStatisticsText(body, QFont());
    QCOMPARE(shown.format, plain ? Qt::PlainText : Qt::RichText);
    if (plain) QCOMPARE(shown.text, body);
  }

  // Rebuilt markup that still names "url(", in any case, is shown as its
  // plain words; the same words without the parenthesis stay rich text.
  void urlInTheRebuiltMarkupIsShownPlain_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("plain");
    QTest::newRow("url(") << QStringLiteral("<b>see url(x)</b>") << true;
    QTest::newRow("URL(") << QStringLiteral("<b>see URL(x)</b>") << true;
    QTest::newRow("url without a parenthesis") << QStringLiteral("<b>see url x</b>") << false;
  }
  void urlInTheRebuiltMarkupIsShownPlain() {
    QFETCH(QString, body);
    QFETCH(bool, plain);
    const auto shown = tarnwall::panel::PrepareStatisticsText(body, QFont());
    QCOMPARE(shown.format, plain ? Qt::PlainText : Qt::RichText);
    QVERIFY(shown.plain.startsWith(QStringLiteral("see url")) || shown.plain.startsWith(QStringLiteral("see URL")));
  }

  // Font sizes are held to 48 points and 64 pixels: the cap itself and
  // anything below it are kept, one above it is brought down to it.
  void fontSizeCapAtItsBoundary_data() {
    QTest::addColumn<QString>("style");
    QTest::addColumn<qreal>("points");  // 0: given in pixels
    QTest::addColumn<int>("pixels");
    QTest::newRow("47 pt") << QStringLiteral("font-size:47pt") << qreal(47) << 0;
    QTest::newRow("48 pt") << QStringLiteral("font-size:48pt") << qreal(48) << 0;
    QTest::newRow("49 pt") << QStringLiteral("font-size:49pt") << qreal(48) << 0;
    QTest::newRow("64 px") << QStringLiteral("font-size:64px") << qreal(0) << 64;
    QTest::newRow("65 px") << QStringLiteral("font-size:65px") << qreal(0) << 64;
  }
  void fontSizeCapAtItsBoundary() {
    QFETCH(QString, style);
    QFETCH(qreal, points);
    QFETCH(int, pixels);
    const auto shown = tarnwall::panel::PrepareStatisticsText(
        QStringLiteral("<p><span style=\"%1\">W</span></p>").arg(style), QFont());
    QCOMPARE(shown.format, Qt::RichText);
    QTextDocument document;
    document.setHtml(shown.text);
    const QTextCharFormat format = document.begin().begin().fragment().charFormat();
    if (points > 0) QCOMPARE(format.fontPointSize(), points);
    if (pixels > 0) QCOMPARE(format.intProperty(QTextFormat::FontPixelSize), pixels);
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelHostileStatisticsTest)

#include "panel_hostile_statistics_test.moc"
