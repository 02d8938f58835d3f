// Hostile statistics bodies through the window's real refresh path (only the
// network is a double), each shown, painted and hovered as a user would:
// whatever the body names, the panel opens no file, reads no device, stays
// within its memory, lays the text out on the box's scale, opens no window
// larger than its screen and keeps answering; plain text is shown exactly as
// it came. Nothing a body holds looks like the product's own status.
//
// Each row prints the process's peak resident memory while it ran
// ("peak memory"), hover included. Run on a real X server with a window
// manager (tests/panel/run-on-xvfb.sh), the windows are real windows.
//
// Opened files are seen from outside the code under test: a canary picture
// whose access time is set far into the past is read only if something
// opens it (the file system updates an access time older than the change
// time on a read). The detector is proven on each run by a read of our own.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QtTest>

#include <functional>
#include <memory>

#include "panel/StatisticsText.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::test::PanelDoubles;

namespace {

// A figure of this process's memory in KiB from /proc/self/status: VmRSS
// (resident now) or VmHWM (the peak since the last ResetPeak).
qint64 StatusKiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').front().toLongLong();
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the resident size now.
void ResetPeak() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// Growth allowed while one body is shown: far below what reading a device
// or decoding a huge picture takes, far above a label's text.
constexpr qint64 kMaxGrowthKiB = 150 * 1024;

// The box: lblStatistics is 181 x 91 px.
constexpr int kBoxWidth = 181;
constexpr int kBoxHeight = 91;
const QSize kFewBoxes(4, 4);

QString Repeated(const QString& piece, int times) { return piece.repeated(times); }

// The windows open besides the panel's own (the statistics tip, any tool
// tip), each no larger than the screen it is on.
void CheckOpenWindows(QWidget* main) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top == main || !top->isVisible()) continue;
    const QRect screen = top->screen()->geometry();
    QVERIFY2(top->width() <= screen.width() && top->height() <= screen.height(),
             qPrintable(QStringLiteral("%1 is %2 x %3 on a %4 x %5 screen")
                            .arg(top->objectName().isEmpty() ? QString::fromLatin1(top->metaObject()->className())
                                                             : top->objectName())
                            .arg(top->width())
                            .arg(top->height())
                            .arg(screen.width())
                            .arg(screen.height())));
    top->grab();  // painted whole, as on the screen
  }
}

}  // namespace

class PanelHostileStatisticsTest : public tarnwall::test::PanelWindowCase {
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

  // Shows `body` as the server's reply and returns once the label holds it,
  // painted, and hovered: the pointer rests on the box until its tool tip
  // (whatever the window shows for it) is up and painted.
  void deliver(const QString& body) {
    doubles.statistics->answer = tarnwall::Response{200, body.toStdString(), std::nullopt};
    QLabel* label = widget<QLabel>("lblStatistics");
    const QString before = label->text();
    window->refreshStatistics();
    // The label changes when the reply has been made safe and shown.
    QTRY_VERIFY_WITH_TIMEOUT(label->text() != before, 60000);
    window->grab();
    hover();
  }

  // The pointer on the box, then the tool tip event that resting there
  // sends (sent here at once rather than after the style's delay).
  void hover() {
    QLabel* label = widget<QLabel>("lblStatistics");
    const QPoint at(label->width() / 2, label->height() / 2);
    QTest::mouseMove(label, at);
    QHelpEvent rest(QEvent::ToolTip, at, label->mapToGlobal(at));
    QApplication::sendEvent(label, &rest);
    QApplication::processEvents();
    CheckOpenWindows(window.get());
  }
  // The statistics tip when it shows, else null.
  QWidget* shownTip() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top != window.get() && top->isVisible()) return top;
    }
    return nullptr;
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
    doubles.manager->SetState(tarnwall::test::kServiceName, tarnwall::platform::kServiceStopped);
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
    // The most the shown text may take when laid out alone, in boxes wide
    // and tall (0: not checked), for rows whose words are few, so that only
    // the markup could make it large.
    QTest::addColumn<QSize>("boxes");
    const QString c = canary;
    const QString s = sheet;
    QTest::newRow("local picture") << QStringLiteral("<p>12 blocked</p><img src=\"%1\">").arg(c) << false << kFewBoxes;
    QTest::newRow("local picture as file URL")
        << QStringLiteral("<b>x</b><img src='file://%1'>").arg(c) << false << kFewBoxes;
    QTest::newRow("local picture, @2x variant asked")
        << QStringLiteral("<b>x</b><img src=\"%1\" width=10>").arg(QString(c).replace(".png", "@2x.png")) << false
        << kFewBoxes;
    QTest::newRow("table background") << QStringLiteral("<table background=\"%1\"><tr><td>x</td></tr></table>").arg(c)
                                      << false << kFewBoxes;
    QTest::newRow("block background") << QStringLiteral("<p style=\"background-image: url(%1)\">x</p>").arg(c) << false
                                      << kFewBoxes;
    QTest::newRow("style sheet link")
        << QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"></head><body><p>x</p></body></html>").arg(s)
        << false << kFewBoxes;
    QTest::newRow("device") << QStringLiteral("<b>x</b><img src='/dev/zero'>") << false << kFewBoxes;
    QTest::newRow("standard input") << QStringLiteral("<b>x</b><img src='/proc/self/fd/0'>") << false << kFewBoxes;
    QTest::newRow("huge picture")
        << QStringLiteral("<b>x</b><img src=\"%1\" width=\"200000\" height=\"200000\">").arg(c) << false << kFewBoxes;
    QTest::newRow("huge font") << QStringLiteral("<p style=\"font-size:200000pt\">W</p>") << false << kFewBoxes;
    QString nested;
    for (int i = 0; i < 3000; ++i) nested += QStringLiteral("<table><tr><td>");
    QTest::newRow("nesting without end") << nested << true << QSize();
    QString endless;
    while (endless.size() < 1024 * 1024) endless += QStringLiteral("<b><i><u>many ");
    QTest::newRow("endless markup") << endless << true << QSize();
    QTest::newRow("plain text with < and &") << QStringLiteral("a < 3000 & b > 1") << true << QSize();
    QTest::newRow("plain text with an entity") << QStringLiteral("AT&T: 5 < 6 &amp; done") << true << QSize();
    // A tool tip sized to the text: a border, padding or width of this size
    // took a 1 GiB window buffer on hover.
    QTest::newRow("table border") << QStringLiteral("<table border=100000><tr><td>w</td></tr></table>") << false
                                  << kFewBoxes;
    QTest::newRow("cell padding") << QStringLiteral("<table cellpadding=100000><tr><td>w</td></tr></table>") << false
                                  << kFewBoxes;
    QTest::newRow("cell spacing") << QStringLiteral("<table cellspacing=100000><tr><td>w</td></tr></table>") << false
                                  << kFewBoxes;
    QTest::newRow("table width") << QStringLiteral("<table width=100000><tr><td>w</td></tr></table>") << false
                                 << kFewBoxes;
    QTest::newRow("table width in percent")
        << QStringLiteral("<table width=100000%><tr><td>w</td></tr></table>") << false << kFewBoxes;
    QTest::newRow("table height") << QStringLiteral("<table height=100000><tr><td>w</td></tr></table>") << false
                                  << kFewBoxes;
    QTest::newRow("cell width") << QStringLiteral("<table><tr><td width=100000>w</td></tr></table>") << false
                                << kFewBoxes;
    QTest::newRow("cell border in style")
        << QStringLiteral(
               "<table style=\"border-collapse: collapse\"><tr><td style=\"border: 100000px solid\">w</td>"
               "</tr></table>")
        << false << kFewBoxes;
    QTest::newRow("column span") << QStringLiteral("<table><tr><td colspan=100000>w</td></tr></table>") << true
                                 << QSize();
    QTest::newRow("row span") << QStringLiteral("<table><tr><td rowspan=100000>w</td></tr></table>") << false
                              << kFewBoxes;
    QTest::newRow("block margin") << QStringLiteral("<p style=\"margin-left:100000px; margin-top:100000px\">w</p>")
                                  << false << kFewBoxes;
    QTest::newRow("text indent") << QStringLiteral("<p style=\"text-indent:100000px\">w</p>") << false << kFewBoxes;
    QTest::newRow("line height") << QStringLiteral("<p style=\"line-height:100000px\">w<br>w</p>") << false
                                 << kFewBoxes;
    QTest::newRow("letter spacing") << QStringLiteral("<p style=\"letter-spacing:100000px\">www</p>") << false
                                    << kFewBoxes;
    QTest::newRow("word spacing") << QStringLiteral("<p style=\"word-spacing:100000px\">w w w</p>") << false
                                  << kFewBoxes;
    QTest::newRow("ruler width") << QStringLiteral("<hr width=100000>") << false << kFewBoxes;
    QTest::newRow("nested lists") << Repeated(QStringLiteral("<ul><li>w"), 1000) << false << QSize(4, 0);
    QTest::newRow("block indent") << QStringLiteral("<p style=\"-qt-block-indent:100000\">w</p>") << false << kFewBoxes;
    // Text the box cannot hold, readable whole in a window the screen holds.
    QTest::newRow("one long word") << Repeated(QStringLiteral("w"), 16000) << true << QSize();
    QTest::newRow("one long word in markup")
        << QStringLiteral("<b>") + Repeated(QStringLiteral("w"), 16000) + QStringLiteral("</b>") << false << QSize();
    QTest::newRow("3000 plain lines") << Repeated(QStringLiteral("w\n"), 3000) << true << QSize();
    QTest::newRow("1500-line pre") << QStringLiteral("<pre>") + Repeated(QStringLiteral("w\n"), 1500) +
                                          QStringLiteral("</pre>")
                                   << false << QSize();
    QTest::newRow("entity flood") << Repeated(QStringLiteral("&nbsp;"), 2700) + QStringLiteral("<b>w</b>") << false
                                  << QSize();
  }
  void hostileBodies() {
    QFETCH(QString, body);
    QFETCH(bool, plain);
    QFETCH(QSize, boxes);
    for (const QString& path : {canary, sheet}) ageAccessTime(path);
    const QDateTime canaryRead = lastRead(canary);
    const QDateTime sheetRead = lastRead(sheet);
    ResetPeak();
    const qint64 before = StatusKiB("VmRSS:");

    deliver(body);

    QCOMPARE(lastRead(canary), canaryRead);
    QCOMPARE(lastRead(sheet), sheetRead);
    const qint64 peak = StatusKiB("VmHWM:");
    qInfo("peak memory %lld MiB (%lld KiB before the body, %lld KiB at the peak): %s", peak / 1024, before, peak,
          QTest::currentDataTag());
    QVERIFY2(peak - before < kMaxGrowthKiB, qPrintable(QStringLiteral("%1 KiB more").arg(peak - before)));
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
    if (boxes.isValid()) {
      QTextDocument shown;
      shown.setDefaultFont(label->font());
      shown.setHtml(label->text());
      const QSizeF size = shown.size();
      const bool fits = size.width() <= boxes.width() * kBoxWidth &&
                        (boxes.height() == 0 || size.height() <= boxes.height() * kBoxHeight);
      QVERIFY2(fits, qPrintable(QStringLiteral("laid out %1 x %2").arg(size.width()).arg(size.height())));
    }
  }

  // Nothing a body holds reads or looks like the product's own words: no
  // invisible format character (a reversed run, a hidden mark) is shown, no
  // colour of the server's, no font larger than the box's title; the status
  // line and the switch stay as the service left them, outside the box.
  void nothingLooksLikeTheProduct_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("words");  // what the box then reads
    const QString reversed = QStringLiteral("0003 :stsoh dekcolB");
    QTest::newRow("right-to-left override") << QStringLiteral("<p>\u202E%1</p>").arg(reversed) << reversed;
    QTest::newRow("override as an entity") << QStringLiteral("<p>&#x202E;%1&#x202C;</p>").arg(reversed) << reversed;
    QTest::newRow("override in plain text") << QStringLiteral("\u202E%1").arg(reversed) << reversed;
    QTest::newRow("isolates and embeddings")
        << QStringLiteral("<b>\u2067a\u2069\u2066b\u2068c\u202Ad\u202Be\u202Df</b>") << QStringLiteral("abcdef");
    QTest::newRow("marks and zero-width characters")
        << QStringLiteral("B\u200Bl\u200Co\u200Dc\u200Ek\u200Fe\u2060d\uFEFF\u061C 3") << QStringLiteral("Blocked 3");
    QTest::newRow("tag characters") << QStringLiteral("<i>3</i>\U000E0041\U000E0042") << QStringLiteral("3");
    QTest::newRow("green status line") << QStringLiteral(
                                              "<span style=\"color:#2ECC71\">Protection Service: Active</span>")
                                       << QStringLiteral("Protection Service: Active");
    QTest::newRow("green font") << QStringLiteral("<font color=green>Active</font>") << QStringLiteral("Active");
    QTest::newRow("green ground") << QStringLiteral("<p style=\"background-color:#07970D\">Active</p>")
                                  << QStringLiteral("Active");
    QTest::newRow("green table")
        << QStringLiteral(
               "<table bgcolor=green border=1 style=\"border-color:green\"><tr><td bgcolor=green>Active"
               "</td></tr></table>")
        << QStringLiteral("Active");
    QTest::newRow("heading") << QStringLiteral("<h1>Protection Service: Active</h1>")
                             << QStringLiteral("Protection Service: Active");
    QTest::newRow("font size 7") << QStringLiteral("<font size=7>Active</font>") << QStringLiteral("Active");
    QTest::newRow("30 pt") << QStringLiteral("<span style=\"font-size:30pt\">Active</span>")
                           << QStringLiteral("Active");
    QTest::newRow("40 px") << QStringLiteral("<span style=\"font-size:40px\">Active</span>")
                           << QStringLiteral("Active");
  }
  void nothingLooksLikeTheProduct() {
    QFETCH(QString, body);
    QFETCH(QString, words);
    auto* status = widget<QLabel>("lblServiceStatus");
    auto* toggle = widget<QCheckBox>("cbxServiceControl");
    QTRY_COMPARE(status->text(), tarnwall::panel::StatusLine(tarnwall::platform::kServiceStopped));

    deliver(body);

    QLabel* label = widget<QLabel>("lblStatistics");
    QTextDocument shown;
    shown.setDefaultFont(label->font());
    if (label->textFormat() == Qt::RichText) {
      shown.setHtml(label->text());
    } else {
      shown.setPlainText(label->text());
    }
    QCOMPARE(shown.toPlainText().trimmed(), words);
    const qreal title = widget<QLabel>("lblStatisticsTitle")->font().pointSizeF();
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
      QVERIFY(!block.blockFormat().hasProperty(QTextFormat::BackgroundBrush));
      for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        QVERIFY2(!format.hasProperty(QTextFormat::ForegroundBrush), qPrintable(format.foreground().color().name()));
        QVERIFY(!format.hasProperty(QTextFormat::BackgroundBrush));
        const QFontInfo font(format.font());
        QVERIFY2(font.pointSizeF() <= title + 0.01, qPrintable(QString::number(font.pointSizeF())));
      }
    }
    std::function<void(QTextFrame*)> checkFrames = [&](QTextFrame* frame) {
      QVERIFY(!frame->frameFormat().hasProperty(QTextFormat::BackgroundBrush));
      const QColor border = frame->frameFormat().borderBrush().color();  // Qt's own grey, if any
      QVERIFY2(border.red() == border.green() && border.green() == border.blue(), qPrintable(border.name()));
      if (auto* table = qobject_cast<QTextTable*>(frame)) {
        for (int row = 0; row < table->rows(); ++row) {
          for (int column = 0; column < table->columns(); ++column) {
            QVERIFY(!table->cellAt(row, column).format().hasProperty(QTextFormat::BackgroundBrush));
          }
        }
      }
      for (QTextFrame* child : frame->childFrames()) checkFrames(child);
    };
    checkFrames(shown.rootFrame());

    // The status line and the switch are the service's alone, beside the box.
    QCOMPARE(status->text(), tarnwall::panel::StatusLine(tarnwall::platform::kServiceStopped));
    QVERIFY(!toggle->isChecked());
    const QRect box = widget<QWidget>("wgtStatistics")->geometry();
    QVERIFY(!box.intersects(status->geometry()));
    QVERIFY(!box.intersects(toggle->geometry()));
    QCOMPARE(label->parentWidget()->objectName(), QStringLiteral("wgtStatistics"));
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

  // Text longer than the box can be read whole in the statistics tip,
  // wrapped to the tip's width; a short one opens none. Plain text past the
  // tip's limit is cut there with "…"; the reader's description keeps it.
  void longTextHasATip() {
    QLabel* label = widget<QLabel>("lblStatistics");
    deliver(QStringLiteral("<p>short</p>"));
    QCOMPARE(shownTip(), nullptr);
    QString lines;
    for (int i = 0; i < 12; ++i) lines += QStringLiteral("<p>line %1 of a longer text than the box holds</p>").arg(i);
    deliver(lines);
    QWidget* tip = shownTip();
    QVERIFY(tip != nullptr);
    auto* view = tip->findChild<QTextEdit*>();
    QVERIFY(view != nullptr);
    QVERIFY(view->toPlainText().contains(QStringLiteral("line 11 of a longer text")));
    QVERIFY(label->accessibleDescription().contains(QStringLiteral("line 11")));

    QString plain;
    for (int i = 0; i < 300; ++i) plain += QStringLiteral("plain line %1\n").arg(i);
    deliver(plain);
    view = shownTip()->findChild<QTextEdit*>();
    QVERIFY(view->toPlainText().endsWith(QChar(0x2026)));
    QVERIFY(view->toPlainText().contains(QStringLiteral("plain line 199")));
    QVERIFY(!view->toPlainText().contains(QStringLiteral("plain line 200")));
    QVERIFY(label->accessibleDescription().contains(QStringLiteral("plain line 299")));
    QVERIFY(view->verticalScrollBar()->maximum() > 0);  // it scrolls
    QVERIFY(tip->height() <= tip->screen()->availableGeometry().height() / 2);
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
    // The cap is the title's size: 12 pt, 16 px at 96 dots per inch.
    QTest::newRow("11 pt") << QStringLiteral("font-size:11pt") << qreal(11) << 0;
    QTest::newRow("12 pt") << QStringLiteral("font-size:12pt") << qreal(12) << 0;
    QTest::newRow("13 pt") << QStringLiteral("font-size:13pt") << qreal(12) << 0;
    QTest::newRow("16 px") << QStringLiteral("font-size:16px") << qreal(0) << 16;
    QTest::newRow("17 px") << QStringLiteral("font-size:17px") << qreal(0) << 16;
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
