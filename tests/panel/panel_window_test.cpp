// The panel's start-up settings and its main window, on the offscreen
// platform and on doubles for the service manager, rights and boxes.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "panel/Render.h"
#include "panel/ServiceControl.h"
#include "panel/Startup.h"
#include "panel/StatusLine.h"
#include "panel/TarnwallGUI.h"
#include "tests/support/PanelTestKit.h"

using tarnwall::test::kServiceName;
using tarnwall::test::LinkLabelText;
using tarnwall::test::PanelDoubles;
namespace platform = tarnwall::platform;

namespace {

// Answers every lookup with the source text, except "Version: ", and
// remembers the order of the window's lookups.
class RecordingTranslator : public QTranslator {
 public:
  // Filters by context, so lookups made by other classes are not recorded. A null string means
  // "not translated here", and Qt then falls back to the source text; "Version: " is the
  // exception, so that a translated label can be told from an untranslated one.
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override {
    Q_UNUSED(disambiguation);
    Q_UNUSED(n);
    if (qstrcmp(context, "TarnwallGUI") == 0) lookups.push_back(QString::fromUtf8(sourceText));
    if (qstrcmp(context, "TarnwallGUI") == 0 && qstrcmp(sourceText, "Version: ") == 0) {
      return QStringLiteral("Versionen: ");
    }
    return QString();
  }
  // The base class reports true when no translation file is loaded, and installTranslator then
  // refuses the translator.
  bool isEmpty() const override { return false; }
  // Mutable because translate() is const in the base class and still has to append here.
  mutable std::vector<QString> lookups;
};

// True when every pixel is fully transparent.
bool IsBlank(const QImage& image) {
  // Stops at the first pixel with any alpha. An image without an alpha channel reads as fully
  // opaque and so is not blank; an image with no pixels counts as blank.
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) return false;
    }
  }
  return true;
}

// Counts the pixels by colour and keeps the colour with the highest count. The map iterates in
// ascending key order and only a strictly higher count replaces the best, so on a tie the lower
// value wins: counts of 3, 5 and 5 return the second key. An image with no pixels gives 0.
QRgb MostCommonColour(const QImage& image) {
  QMap<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb best = 0;
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it.value() > counts.value(best)) best = it.key();
  }
  return best;
}

// The map picture's ground.
QRgb MapGround() { return MostCommonColour(QImage(QStringLiteral(":/images/background.png"))); }

// WCAG 2 contrast ratio: (L1 + 0.05) / (L2 + 0.05) of the relative
// luminances, the lighter colour first.
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    // Turns an 8-bit channel into linear light. Values up to 10 take the straight branch (10 / 255
    // is about 0.039), 11 and above the power curve.
    const auto channel = [](int value) {
      const double v = value / 255.0;
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  // Taking the larger and the smaller luminance makes the order of the arguments irrelevant. White
  // on black gives 1.05 / 0.05 = 21, two equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The label's text before the first report. Tests wait for the label to differ from it, and it
// also serves as the expected translation key, so it has to match the form's source text character
// for character.
const QString kUnknownStatus = QStringLiteral(
    "<html><head/><body><p><span style=\" color:#ff6b6b;\">Protection Status: Unknown</span></p></body></html>");

}  // namespace

class PanelWindowTest : public tarnwall::test::PanelWindowCase {
  Q_OBJECT

 private:
  QCheckBox* toggle() { return widget<QCheckBox>("cbxServiceControl"); }
  QLabel* statusLabel() { return widget<QLabel>("lblServiceStatus"); }

 private slots:
  void init() {
    doubles = PanelDoubles{};
    // Rights are the default; the tests about missing rights take them away before building the
    // window.
    doubles.privileges->administrator = true;
  }
  // Runs after each data row, so a window and its polling thread do not carry over into the next
  // one.
  void cleanup() { window.reset(); }

  void startUpSettings() {
    QCOMPARE(qgetenv("QT_SCALE_FACTOR"), QByteArray("1.1"));  // the test ran with 2
    QCOMPARE(QGuiApplication::highDpiScaleFactorRoundingPolicy(), Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    makeWindow();
    window->show();
    // The offscreen screen reports 100 dpi, a factor of 100/96 of its own that
    // pass-through rounding keeps as it is; QT_SCALE_FACTOR multiplies it.
    QVERIFY(qAbs(window->devicePixelRatioF() - 1.1 * 100.0 / 96.0) < 1e-4);
    QCOMPARE(QApplication::font().family(), QStringLiteral("IBM Plex Sans"));
    QCOMPARE(QApplication::font().pointSize(), 9);
    QCOMPARE(QApplication::font().weight(), int(QFont::Normal));
    QVERIFY(!QApplication::font().italic());
  }

  // Spreads 15 table rows over three colour groups, which makes 45 test rows. Active and inactive
  // share the normal colour, so a window that loses focus keeps its look.
  void palette_data() {
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("colour");
    const QColor white(255, 255, 255), grey(127, 127, 127);
    // One palette role with its colour for enabled widgets and its colour for disabled ones.
    struct Row {
      const char* name;
      QPalette::ColorRole role;
      QColor normal;
      QColor disabled;
    };
    const Row rows[] = {
        {"Window", QPalette::Window, QColor(53, 53, 53), QColor(53, 53, 53)},
        {"WindowText", QPalette::WindowText, white, grey},
        {"Base", QPalette::Base, QColor(42, 42, 42), QColor(42, 42, 42)},
        {"AlternateBase", QPalette::AlternateBase, QColor(66, 66, 66), QColor(66, 66, 66)},
        {"ToolTipBase", QPalette::ToolTipBase, white, white},
        {"ToolTipText", QPalette::ToolTipText, white, white},
        {"Text", QPalette::Text, white, grey},
        {"Dark", QPalette::Dark, QColor(35, 35, 35), QColor(35, 35, 35)},
        {"Shadow", QPalette::Shadow, QColor(20, 20, 20), QColor(20, 20, 20)},
        {"Button", QPalette::Button, QColor(53, 53, 53), QColor(53, 53, 53)},
        {"ButtonText", QPalette::ButtonText, white, grey},
        {"BrightText", QPalette::BrightText, QColor(255, 0, 0), QColor(255, 0, 0)},
        {"Link", QPalette::Link, white, white},
        {"Highlight", QPalette::Highlight, QColor(42, 130, 218), QColor(80, 80, 80)},
        {"HighlightedText", QPalette::HighlightedText, white, grey},
    };
    for (const Row& r : rows) {
      // Group and role are cast because the columns are declared as int and Qt Test insists on the
      // exact column type; palette() casts them back.
      QTest::addRow("%s/active", r.name) << int(QPalette::Active) << int(r.role) << r.normal;
      QTest::addRow("%s/inactive", r.name) << int(QPalette::Inactive) << int(r.role) << r.normal;
      QTest::addRow("%s/disabled", r.name) << int(QPalette::Disabled) << int(r.role) << r.disabled;
    }
  }
  void palette() {
    QFETCH(int, group);
    QFETCH(int, role);
    QFETCH(QColor, colour);
    makeWindow();
    // The window carries its own style sheet, which can change the palette it reports, so its
    // palette is checked alongside the application's.
    for (const QPalette& p : {QApplication::palette(), window->palette()}) {
      const QBrush brush = p.brush(QPalette::ColorGroup(group), QPalette::ColorRole(role));
      // Rules out a textured brush, whose colour alone could still match the table.
      QCOMPARE(brush.style(), Qt::SolidPattern);
      QCOMPARE(brush.color(), colour);
      QCOMPARE(brush.color().alpha(), 255);
    }
  }

  // The window with its frame fits the screen it opens on (registered
  // again under Xvfb at a 1280x800 screen, at 1x and 2x).
  void windowFitsItsScreen() {
    makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QRect room = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    qInfo("screen %dx%d at %.3f, window frame %dx%d", room.width(), room.height(), window->devicePixelRatioF(),
          frame.width(), frame.height());
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
      // A drawing surface, not a screen: pictures keep the form's scale.
      QVERIFY(qAbs(window->devicePixelRatioF() - 1.1 * 100.0 / 96.0) < 1e-4);
      return;
    }
    QVERIFY2(frame.width() <= room.width() && frame.height() <= room.height(),
             qPrintable(QStringLiteral("%1x%2 on %3x%4")
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(room.width())
                            .arg(room.height())));
    QCOMPARE(window->size(), QSize(726, 325));  // the form keeps its size; the scale gives way
  }

  void fixedSizeWindow() {
    makeWindow();
    QCOMPARE(window->objectName(), QStringLiteral("TarnwallGUI"));
    QCOMPARE(window->minimumSize(), QSize(726, 325));
    QCOMPARE(window->maximumSize(), QSize(726, 325));
    QCOMPARE(window->size(), QSize(726, 325));
    // With the minimum equal to the maximum, the request for 900 x 500 is clamped back to 726 x
    // 325.
    window->resize(900, 500);
    QCOMPARE(window->size(), QSize(726, 325));
    QCOMPARE(window->styleSheet(),
             QStringLiteral("background-image: url(:/images/background.png);\nfont-family: 'IBM Plex Sans';"));
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->windowIcon().availableSizes().size(), 8);
    // Searched for among the children because QMainWindow::statusBar() would create a bar when
    // there is none.
    QVERIFY(window->findChild<QStatusBar*>() == nullptr);
    QVERIFY(window->centralWidget() != nullptr);
    QCOMPARE(window->centralWidget()->objectName(), QStringLiteral("centralwidget"));
    // menuBar() also creates a bar on demand, but that one would have no name, so the name shows
    // that the form made it.
    QCOMPARE(window->menuBar()->objectName(), QStringLiteral("menubar"));
    QCOMPARE(window->menuBar()->actions().size(), 0);
  }

  void formWidgets() {
    makeWindow();
    struct Row {
      const char* name;
      const char* type;
      const char* parent;
      QRect geometry;
    };
    const Row rows[] = {
        {"lblServiceStatus", "QLabel", "centralwidget", {560, 110, 161, 20}},
        {"lblVersion", "QLabel", "centralwidget", {30, 280, 111, 20}},
        {"imgLogo", "QLabel", "centralwidget", {520, 0, 201, 81}},
        {"lnkDasboard", "tarnwall::panel::LinkLabel", "centralwidget", {600, 190, 101, 21}},
        {"wgtStatistics", "QWidget", "centralwidget", {30, 50, 211, 101}},
        {"lblStatistics", "QLabel", "wgtStatistics", {10, 10, 181, 91}},
        {"lblStatisticsTitle", "QLabel", "centralwidget", {30, 30, 151, 16}},
        {"lnkDasboard_2", "tarnwall::panel::LinkLabel", "centralwidget", {600, 220, 101, 21}},
        {"lnkDasboard_3", "tarnwall::panel::LinkLabel", "centralwidget", {600, 250, 101, 21}},
        {"cbxServiceControl", "QCheckBox", "centralwidget", {630, 140, 40, 20}},
        {"btnLanguageSV", "QPushButton", "centralwidget", {650, 280, 21, 20}},
        {"btnLanguageEN", "QPushButton", "centralwidget", {680, 280, 21, 20}},
        {"lblServiceMessage", "QLabel", "centralwidget", {500, 160, 221, 30}},
        {"lblStatisticsStale", "QLabel", "centralwidget", {30, 153, 211, 32}},
    };
    QStringList order;
    for (const Row& r : rows) {
      QWidget* w = window->findChild<QWidget*>(QString::fromUtf8(r.name));
      QVERIFY2(w != nullptr, r.name);
      QCOMPARE(w->metaObject()->className(), r.type);
      QCOMPARE(w->parentWidget()->objectName(), QString::fromUtf8(r.parent));
      QCOMPARE(w->geometry(), r.geometry);
      if (qstrcmp(r.parent, "centralwidget") == 0) order << QString::fromUtf8(r.name);
    }
    // Children keep the order of their creation.
    QStringList created;
    for (QObject* child : window->centralWidget()->children()) created << child->objectName();
    QCOMPARE(created, order);

    const QString transparent = QStringLiteral("background: transparent;");
    auto* status = widget<QLabel>("lblServiceStatus");
    QCOMPARE(status->styleSheet(), transparent);
    QCOMPARE(status->textFormat(), Qt::RichText);
    QCOMPARE(status->alignment(), Qt::AlignCenter);

    auto* version = widget<QLabel>("lblVersion");
    QCOMPARE(version->styleSheet(), transparent);
    QCOMPARE(version->textFormat(), Qt::PlainText);
    QCOMPARE(version->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);

    auto* logo = widget<QLabel>("imgLogo");
    QCOMPARE(logo->styleSheet(), transparent);
    QVERIFY(logo->hasScaledContents());
    const QPixmap picture = logo->pixmap(Qt::ReturnByValue);
    QCOMPARE(picture.size(), QSize(600, 240));
    QVERIFY(picture.hasAlphaChannel());
    QCOMPARE(logo->text(), QString());

    for (const char* name : {"lnkDasboard", "lnkDasboard_2", "lnkDasboard_3"}) {
      auto* link = widget<QLabel>(name);
      QCOMPARE(link->styleSheet(), transparent);
      QCOMPARE(link->font().family(), QStringLiteral("IBM Plex Sans"));
      QCOMPARE(link->font().pointSize(), 10);
      QCOMPARE(link->textFormat(), Qt::RichText);
      QCOMPARE(link->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
      // The window opens them (openLink), as the logged-on user where it can.
      QVERIFY(!link->openExternalLinks());
      QCOMPARE(link->textInteractionFlags(), Qt::TextBrowserInteraction);
    }

    QCOMPARE(widget<QWidget>("wgtStatistics")->styleSheet(),
             QStringLiteral("QWidget#wgtStatistics {\n\tborder: 1px solid #171717;\n\tborder-radius: 8px;\n\t"
                            "background: #0D0D0D;\n}"));
    auto* statistics = widget<QLabel>("lblStatistics");
    QCOMPARE(statistics->font().family(), QStringLiteral("IBM Plex Sans"));
    QCOMPARE(statistics->font().pointSize(), 10);
    QCOMPARE(statistics->styleSheet(), transparent);
    QCOMPARE(statistics->textFormat(), Qt::RichText);
    QCOMPARE(statistics->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    QVERIFY(!statistics->wordWrap());

    auto* title = widget<QLabel>("lblStatisticsTitle");
    QCOMPARE(title->font().family(), QStringLiteral("IBM Plex Sans"));
    QCOMPARE(title->font().pointSize(), 12);
    QCOMPARE(title->styleSheet(), transparent);

    QCOMPARE(toggle()->text(), QString());
    QVERIFY(toggle()->styleSheet().startsWith(
        QStringLiteral("QCheckBox {\n    background: none;\n    background-color: #F0F0F0;\n\t")));
    QVERIFY(toggle()->styleSheet().endsWith(
        QStringLiteral("QCheckBox:checked {\n    background-color: #07970D;\n}\n\nQCheckBox:focus {\n    border: 2px "
                       "solid #FFFFFF;\n}")));

    for (const char* name : {"btnLanguageSV", "btnLanguageEN"}) {
      auto* button = widget<QPushButton>(name);
      QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
      QCOMPARE(button->styleSheet(),
               QStringLiteral("QPushButton {\n    text-decoration: underline;\n    border: none;\n"
                              "    color: palette(window-text);\n    background: transparent;\n}\n\n"
                              "QPushButton:focus {\n    border: 1px solid palette(window-text);\n}"));
      QCOMPARE(button->iconSize(), QSize(12, 12));
      QVERIFY(button->isFlat());
    }
  }

  // The window's selector-less sheet puts the map picture behind every
  // descendant; the switch must still show its red or green ground beside
  // the knob.
  void toggleShowsItsStateColour() {
    makeWindow();
    window->show();
    for (const bool on : {true, false}) {
      toggle()->setChecked(on);
      const QImage image = toggle()->grab().toImage();
      // The knob takes one half, the ground shows in the other.
      const QPoint ground(on ? image.width() / 4 : image.width() * 3 / 4, image.height() / 2);
      const QColor expected = on ? QColor(0x07, 0x97, 0x0D) : QColor(0x80, 0x37, 0x37);
      QCOMPARE(image.pixelColor(ground), expected);
      const QPoint knob(on ? image.width() * 3 / 4 : image.width() / 4, image.height() / 2);
      QCOMPARE(image.pixelColor(knob), QColor(0xFF, 0xFF, 0xFF));
      // The knob stands out from its ground as a control must (3:1).
      const double ratio = Contrast(image.pixelColor(knob), image.pixelColor(ground));
      QVERIFY2(ratio >= 3.0, qPrintable(QString::number(ratio)));
    }
  }

  // The window's sheet has no selector, so a widget without a background of
  // its own would paint its own copy of the map's corner over the map. With
  // its text gone, each of these paints nothing at all.
  void noWidgetPaintsAMapOfItsOwn_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"lblServiceStatus", "lblVersion", "lnkDasboard", "lblStatistics", "lblStatisticsTitle", "lnkDasboard_2",
          "lnkDasboard_3", "btnLanguageSV", "btnLanguageEN", "lblServiceMessage", "lblStatisticsStale"}) {
      QTest::newRow(name) << QString::fromUtf8(name);
    }
  }
  void noWidgetPaintsAMapOfItsOwn() {
    QFETCH(QString, name);
    makeWindow();
    window->show();
    QWidget* w = widget<QWidget>(name.toUtf8().constData());
    if (auto* label = qobject_cast<QLabel*>(w)) label->setText(QString());
    if (auto* button = qobject_cast<QPushButton*>(w)) button->setText(QString());
    QVERIFY(IsBlank(tarnwall::test::OwnPaint(*w)));
  }

  // The elevation question on the window: the box shows the map once, and
  // the labels and buttons in it paint none of their own.
  void questionBoxPaintsOneMap() {
    doubles.privileges->administrator = false;
    auto services = doubles.Services();
    services.dialogs = std::make_unique<tarnwall::panel::MessageBoxDialogs>();
    window = std::make_unique<TarnwallGUI>(std::move(services));
    window->show();
    const QRgb ground = MapGround();
    int looked = 0;
    tarnwall::test::AnswerNextBox(
        [&](QMessageBox& box) {
          ++looked;
          for (QLabel* label : box.findChildren<QLabel*>()) {
            label->setText(QString());
            label->setPixmap(QPixmap());
            QVERIFY2(IsBlank(tarnwall::test::OwnPaint(*label)), qPrintable(label->objectName()));
          }
          for (QDialogButtonBox* buttons : box.findChildren<QDialogButtonBox*>()) {
            QVERIFY(IsBlank(tarnwall::test::OwnPaint(*buttons)));
          }
          const auto buttons = box.findChildren<QPushButton*>();
          QCOMPARE(buttons.size(), 2);
          for (QPushButton* button : buttons) {
            const QImage face = tarnwall::test::OwnPaint(*button);
            for (int y = 0; y < face.height(); ++y) {
              for (int x = 0; x < face.width(); ++x) QVERIFY(face.pixel(x, y) != ground);
            }
          }
        },
        QMessageBox::No);
    QVERIFY(!window->requireAdministrator());
    QCOMPARE(looked, 1);
  }

  // WCAG 2 contrast against the map's ground behind the status line: at
  // least 4.5:1 for every line the label can show (each state, a state out
  // of the table, the error line, the form's start-up text) and for the
  // status area's words.
  void statusColoursStandOutFromTheMap() {
    makeWindow();
    window->show();
    QLabel* status = statusLabel();
    // Emptied so the grab below shows the map without any letters over it.
    status->setText(QString());
    // grab() takes a rectangle in window coordinates, so the label's corner is mapped there first.
    // The most common colour of that patch is what the text is read against.
    const QRgb ground =
        MostCommonColour(window->grab(QRect(status->mapTo(window.get(), QPoint(0, 0)), status->size())).toImage());
    // Makes sure the patch behind the label has the same ground as the picture as a whole.
    QCOMPARE(ground, MapGround());
    QStringList lines;
    // 1 to 7 are the states that polledStateSetsToggle names; 0 and 8 lie just outside on either
    // side and cover the line for an unknown state.
    for (std::uint32_t state = 0; state <= 8; ++state) lines << tarnwall::panel::StatusLine(state);
    lines << tarnwall::panel::ErrorLine() << kUnknownStatus;
    // The space is optional because the lines are written both ways: "color:#ff6b6b" in the
    // start-up text and "color: #FF7B7B" in the error line. The first match in a line is the one
    // used.
    static const QRegularExpression colour(QStringLiteral("color: ?(#[0-9A-Fa-f]{6})"));
    for (const QString& line : lines) {
      const QRegularExpressionMatch match = colour.match(line);
      // A line without a colour fails here, before an empty capture could be turned into an
      // invalid colour.
      QVERIFY2(match.hasMatch(), qPrintable(line));
      const QColor text(match.captured(1));
      const double ratio = Contrast(text, QColor(ground));
      qInfo("%s on %s: %.2f:1", qPrintable(text.name()), qPrintable(QColor(ground).name()), ratio);
      QVERIFY2(ratio >= 4.5, qPrintable(line));
    }
    for (const char* name : {"lblServiceMessage", "lblStatisticsStale"}) {
      widget<QLabel>(name)->ensurePolished();  // the sheet's colour reaches the palette
      // These two labels get their colour from a style sheet and not from markup in the text, so
      // it is read from the palette.
      const QColor text = widget<QLabel>(name)->palette().color(QPalette::WindowText);
      QVERIFY2(Contrast(text, QColor(ground)) >= 4.5, name);
    }
  }

  void initialTexts() {
    makeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Virelund Security API Control Panel - Tarnwall"));
    QCOMPARE(statusLabel()->text(), kUnknownStatus);
    // The compiler joins the two adjacent literals, so the version comes from the build settings
    // at compile time.
    QCOMPARE(widget<QLabel>("lblVersion")->text(), QStringLiteral("Version: " TARNWALL_VERSION));
    QCOMPARE(widget<QLabel>("lnkDasboard")->text(), LinkLabelText("/client/", "Your Dashboard"));
    QCOMPARE(widget<QLabel>("lnkDasboard_2")->text(), LinkLabelText("/om-tarnwall/", "About Tarnwall"));
    QCOMPARE(widget<QLabel>("lnkDasboard_3")->text(), LinkLabelText("/kontakta-oss/", "Contact Support"));
    QCOMPARE(widget<QLabel>("lblStatisticsTitle")->text(), QStringLiteral("Global Statistics"));
    QCOMPARE(widget<QLabel>("lblStatistics")->text(), QStringLiteral("<html><head/><body><p><br/></p></body></html>"));
    QCOMPARE(widget<QPushButton>("btnLanguageSV")->text(), QStringLiteral("SV"));
    QCOMPARE(widget<QPushButton>("btnLanguageEN")->text(), QStringLiteral("EN"));
  }

  // The form's texts are looked up in retranslateUi order, and the version
  // label is then set from the translated "Version: ".
  void translatedTextsInOrder() {
    RecordingTranslator translator;
    // Installed before the window is built, because the form looks its texts up during
    // construction.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    makeWindow();
    // Removed before anything is compared, so no further lookups are recorded and later windows
    // get the source texts again.
    QCoreApplication::removeTranslator(&translator);
    // A new text on the form belongs in this list at the place where it is looked up. "Version
    // 0.0.0" is the form's own text for the version label, which the final "Version: " lookup then
    // replaces.
    const std::vector<QString> expected = {
        QStringLiteral("Virelund Security API Control Panel - Tarnwall"),
        kUnknownStatus,
        QStringLiteral("Version 0.0.0"),
        LinkLabelText("/client/", "Your Dashboard"),
        QStringLiteral("Global Statistics"),
        LinkLabelText("/om-tarnwall/", "About Tarnwall"),
        LinkLabelText("/kontakta-oss/", "Contact Support"),
        QStringLiteral("SV"),
        QStringLiteral("EN"),
        QStringLiteral("Not updated: the last refresh failed."),
        QStringLiteral("Version: "),
    };
    // Then the names and descriptions for readers.
    QVERIFY(translator.lookups.size() > expected.size());
    translator.lookups.resize(expected.size());
    QCOMPARE(translator.lookups, expected);
    QCOMPARE(widget<QLabel>("lblVersion")->text(), QStringLiteral("Versionen: " TARNWALL_VERSION));
  }

  // The switch follows the state number that comes with the line, never the
  // line's words or colours.
  void reportedStateSetsToggle_data() {
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("checked");
    QTest::newRow("running") << 4u << tarnwall::panel::StatusLine(4) << true;
    QTest::newRow("paused") << 7u << tarnwall::panel::StatusLine(7) << true;
    QTest::newRow("stopped") << 1u << tarnwall::panel::StatusLine(1) << false;
    QTest::newRow("out of the table") << 0u << tarnwall::panel::StatusLine(0) << false;
    // In this row and the next, the words and the number contradict each other on purpose; a
    // switch that read the words would end up in the wrong position.
    QTest::newRow("a running line with a stopped state") << 1u << tarnwall::panel::StatusLine(4) << false;
    QTest::newRow("a stopped line with a running state") << 4u << tarnwall::panel::StatusLine(1) << true;
    QTest::newRow("no line at all") << 2u << QString() << true;
  }
  void reportedStateSetsToggle() {
    QFETCH(uint, state);
    QFETCH(QString, line);
    QFETCH(bool, checked);
    makeWindow();
    // clicked is emitted for a user's click or click(), not for setChecked(). Zero clicks shows
    // that a report moves the switch without looking like a user's order to start or stop the
    // service.
    QSignalSpy clicks(toggle(), &QCheckBox::clicked);
    // Starting from both positions shows that the result comes from the report and not from where
    // the switch already stood.
    for (bool before : {false, true}) {
      toggle()->setChecked(before);
      window->onServiceStatusChanged(line, state);
      QCOMPARE(statusLabel()->text(), line);
      QCOMPARE(toggle()->isChecked(), checked);
    }
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(doubles.manager->starts + doubles.manager->stops, 0);
  }

  // The lines the service control builds for each state, through the real
  // polling thread: the switch is on exactly for the states shown as active.
  void polledStateSetsToggle_data() {
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("checked");
    QTest::newRow("stopped") << 1u << "Inactive" << false;
    QTest::newRow("start pending") << 2u << "Active" << true;
    QTest::newRow("stop pending") << 3u << "Inactive" << false;
    QTest::newRow("running") << 4u << "Active" << true;
    QTest::newRow("continue pending") << 5u << "Active" << true;
    QTest::newRow("pause pending") << 6u << "Active" << true;
    QTest::newRow("paused") << 7u << "Active" << true;
    // A number outside the table is shown as itself in place of a word, in grey, and leaves the
    // switch off.
    QTest::newRow("unknown state") << 9u << "9" << false;
  }
  void polledStateSetsToggle() {
    QFETCH(uint, state);
    QFETCH(QString, word);
    QFETCH(bool, checked);
    // Set before the window exists, so the first poll already finds this state.
    doubles.manager->SetState(kServiceName, state);
    makeWindow();
    // Puts the switch in the wrong position first, so the poll has to move it for the last
    // comparison to hold.
    toggle()->setChecked(!checked);
    QTRY_VERIFY(statusLabel()->text() != kUnknownStatus);
    QVERIFY2(statusLabel()->text().endsWith(QStringLiteral("Protection Service: ") + word + QStringLiteral("</span>")),
             qPrintable(statusLabel()->text()));
    QCOMPARE(toggle()->isChecked(), checked);
    if (state == 9) QVERIFY(statusLabel()->text().startsWith(QStringLiteral("<span style='color: #C0C0C0;'>")));
  }

  void errorReportChangesLabelNotToggle() {
    makeWindow();
    // Turns the switch on first; otherwise an error that wrongly switched it off could not be
    // noticed.
    window->onServiceStatusChanged(tarnwall::panel::StatusLine(4), 4);
    QVERIFY(toggle()->isChecked());
    window->onServiceErrorOccurred(QStringLiteral("boom"));
    // The message is shown as it came, with the warning sign put in front.
    QCOMPARE(statusLabel()->text(), QStringLiteral("&#9888;boom"));
    QVERIFY(toggle()->isChecked());
  }

  void managerThatCannotBeOpenedShowsTheErrorLine() {
    doubles.manager->openManagerError = platform::kAccessDenied;
    // The service would count as running, yet with the manager closed to the panel no state can be
    // read, so the switch must stay off.
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    makeWindow();
    QTRY_COMPARE(statusLabel()->text(),
                 QStringLiteral("&#9888;<span style='color: #FF7B7B;'>Protection Service: Error</span>"));
    QVERIFY(!toggle()->isChecked());
  }

  void toggleStartsAndStopsWithRights() {
    doubles.manager->SetState(kServiceName, platform::kServiceStopped);
    makeWindow();
    // Waits for the first poll, so the click starts from a known state.
    QTRY_VERIFY(statusLabel()->text().contains(QStringLiteral("Inactive")));
    QVERIFY(!toggle()->isChecked());
    toggle()->click();  // the user switches it on
    // Compared without waiting: the order to the manager, the label and the switch are all done by
    // the time click() returns.
    QCOMPARE(doubles.manager->starts, 1);
    // The comparison is case-sensitive, so "Inactive" does not pass for "Active".
    QVERIFY(statusLabel()->text().contains(QStringLiteral("Active")));
    QVERIFY(toggle()->isChecked());
    toggle()->click();
    QCOMPARE(doubles.manager->stops, 1);
    QVERIFY(statusLabel()->text().contains(QStringLiteral("Inactive")));
    QVERIFY(!toggle()->isChecked());
    // With rights in hand, no question about a restart is asked.
    QVERIFY(doubles.dialogs->questions.empty());
  }

  // Declining the restart leaves the service alone, and the forced refresh
  // puts the switch back where the service is.
  void toggleWithoutRightsDeclinedFlipsBack() {
    doubles.privileges->administrator = false;
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    makeWindow();
    QTRY_VERIFY(toggle()->isChecked());
    // One prepared answer for the one question expected below.
    doubles.dialogs->answers = {false};
    toggle()->click();
    QCOMPARE(doubles.dialogs->questions.size(), std::size_t(1));
    QCOMPARE(doubles.manager->starts + doubles.manager->stops, 0);
    // The click itself had turned the switch off. Nothing was stopped, so the refresh reports
    // running again and turns it back on.
    QVERIFY(toggle()->isChecked());
    // Without rights the manager was opened for enumeration only.
    QCOMPARE(doubles.manager->ManagerAccess().front(), uint(platform::kManagerEnumerateService));
  }

  void statusRefreshOnlyOnChange() {
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    makeWindow();
    QTRY_VERIFY(toggle()->isChecked());
    // Created after the first report has arrived, so that one is not counted.
    QSignalSpy changes(serviceControl, &ServiceControl::statusChanged);
    // The state has not changed since that report, so the call stays silent; passing true reports
    // it regardless.
    serviceControl->getStatus();  // same state: nothing
    QCOMPARE(changes.count(), 0);
    serviceControl->getStatus(true);  // forced
    QCOMPARE(changes.count(), 1);
  }

  void destructionStopsThePollingThread() {
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    makeWindow();
    QTRY_VERIFY(toggle()->isChecked());  // the thread sleeps now, 5 s between polls
    // A guarded pointer that turns null when the object is destroyed, which lets the test ask
    // about the control after the window is gone.
    QPointer<ServiceControl> control = serviceControl;
    QVERIFY(control->isRunning());
    // That the sleep is cut short is shown by the control's own test with an
    // hour's interval; here the window takes its thread and handles along.
    window.reset();
    QVERIFY(control.isNull());
    QVERIFY(serviceControl == nullptr);
    // The manager double outlives the window, so it can still be asked whether each handle it gave
    // out was closed.
    QCOMPARE(doubles.manager->OpenHandles(), 0);
  }

  void rendersToPng() {
    doubles.manager->SetState(kServiceName, platform::kServiceRunning);
    makeWindow();
    window->show();
    QTRY_VERIFY(toggle()->isChecked());
    const QString path = QStringLiteral(PANEL_SNAPSHOT);
    // Removed first, so a picture from an earlier run cannot pass for this one.
    QFile::remove(path);
    QVERIFY(tarnwall::panel::RenderToPng(*window, path));
    QImage image(path);
    const qreal ratio = window->devicePixelRatioF();
    // The picture is in device pixels: at a ratio of about 1.1458, 726 x 325 becomes 832 x 372. A
    // file that could not be read would give an empty image and fail here too.
    QCOMPARE(image.size(), QSize(qRound(726 * ratio), qRound(325 * ratio)));
  }

  // Last: closing the only window ends the event loop with 0.
  void closingEndsTheLoopWithZero() {
    makeWindow();
    window->show();
    // The close is queued and runs once exec() has started; closing the window beforehand would
    // leave the loop without the event that ends it.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    QTimer fallback;
    fallback.setSingleShot(true);
    // If the loop does not end by itself, it is stopped after five seconds with 7, so a hang shows
    // up as a wrong exit code.
    connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    fallback.start(5000);
    QCOMPARE(QApplication::exec(), 0);
  }
};

TARNWALL_PANEL_TEST_MAIN(PanelWindowTest)

#include "panel_window_test.moc"
