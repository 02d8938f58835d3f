#include "panel/Accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTextDocument>
#include <QUrl>

#include "panel/LinkLabel.h"

namespace tarnwall::panel {

namespace {

// Qt's AT-SPI bridge (X11, Wayland) hands readers and magnifiers the
// rectangles the interfaces report as they are, in Qt's device-independent
// pixels, while they work in the screen's pixels: at any scale but 1 they
// pointed beside the widget. (Qt's Windows bridge converts by itself.)
bool BridgeWantsScreenPixels() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

QRect OnScreen(const QWidget* widget, const QRect& logical) {
  if (widget == nullptr || !BridgeWantsScreenPixels()) return logical;
  const QScreen* screen = widget->screen();
  const QPoint origin = screen != nullptr ? screen->geometry().topLeft() : QPoint();
  const qreal factor = widget->devicePixelRatioF();
  const QPoint topLeft = origin + QPointF(QPointF(logical.topLeft() - origin) * factor).toPoint();
  return QRect(topLeft, QSizeF(QSizeF(logical.size()) * factor).toSize());
}

// A widget of the window as readers see it: Qt's plain widget interface,
// its rectangle on the screen.
class ScreenWidget : public QAccessibleWidget {
 public:
  ScreenWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
  QRect rect() const override { return OnScreen(widget(), QAccessibleWidget::rect()); }
};

// The switch and the language buttons: pressed (and, the switch, toggled)
// as a click does.
class ButtonAccessible final : public ScreenWidget {
 public:
  explicit ButtonAccessible(QAbstractButton* button)
      : ScreenWidget(button, button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = ScreenWidget::state();
    const auto* button = static_cast<const QAbstractButton*>(widget());
    state.checkable = button->isCheckable();
    state.checked = button->isChecked();
    state.pressed = button->isDown();
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    QString text = ScreenWidget::text(kind);
    if (kind == QAccessible::Name && text.isEmpty()) {
      text = static_cast<const QAbstractButton*>(widget())->text().remove(QLatin1Char('&'));
    }
    return text;
  }
  QStringList actionNames() const override {
    QStringList names{QAccessibleActionInterface::pressAction()};
    if (static_cast<const QAbstractButton*>(widget())->isCheckable()) {
      names << QAccessibleActionInterface::toggleAction();
    }
    return names + ScreenWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == QAccessibleActionInterface::pressAction() || action == QAccessibleActionInterface::toggleAction()) {
      static_cast<QAbstractButton*>(widget())->click();
      return;
    }
    ScreenWidget::doAction(action);
  }
};

// A label of the window: its words (or the name the window gave it), a
// picture as a graphic.
class LabelAccessible final : public ScreenWidget {
 public:
  explicit LabelAccessible(QLabel* label)
      : ScreenWidget(label,
                     label->pixmap(Qt::ReturnByValue).isNull() ? QAccessible::StaticText : QAccessible::Graphic) {}

  QString text(QAccessible::Text kind) const override {
    QString text = ScreenWidget::text(kind);
    if (kind == QAccessible::Name && text.isEmpty()) {
      const auto* label = static_cast<const QLabel*>(widget());
      QTextDocument document;
      document.setHtml(label->text());
      text = label->textFormat() == Qt::PlainText ? label->text() : document.toPlainText();
    }
    return text;
  }
};

// The address of the label's one link.
QString LinkTarget(const QLabel& label) {
  static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
  return href.match(label.text()).captured(1);
}

class LinkLabelAccessible final : public ScreenWidget {
 public:
  explicit LinkLabelAccessible(QLabel* label) : ScreenWidget(label, QAccessible::Link) {}

  QString text(QAccessible::Text kind) const override {
    const auto* label = static_cast<const QLabel*>(widget());
    if (kind == QAccessible::Value) return LinkTarget(*label);
    return ScreenWidget::text(kind);  // the name and description the window set
  }
  QStringList actionNames() const override { return {QAccessibleActionInterface::pressAction()}; }
  void doAction(const QString& action) override {
    // As a click on the link: the label opens it itself when it opens
    // external links, else whoever listens to linkActivated does.
    if (action != QAccessibleActionInterface::pressAction()) return;
    auto* label = static_cast<QLabel*>(widget());
    if (label->openExternalLinks()) {
      QDesktopServices::openUrl(QUrl(LinkTarget(*label)));
    } else {
      emit label->linkActivated(LinkTarget(*label));
    }
  }
};

// Asked with the most derived class name first, so the window's widgets are
// ours before Qt's own factory sees them. Widgets of other windows (the
// message boxes) keep Qt's interfaces.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->window()->inherits("TarnwallGUI")) return nullptr;
  if (className == QLatin1String(LinkLabel::staticMetaObject.className())) {
    return new LinkLabelAccessible(static_cast<LinkLabel*>(widget));
  }
  if (className == QLatin1String("QCheckBox") || className == QLatin1String("QPushButton")) {
    return new ButtonAccessible(static_cast<QAbstractButton*>(widget));
  }
  if (className == QLatin1String("QLabel")) return new LabelAccessible(static_cast<QLabel*>(widget));
  if (className == QLatin1String("TarnwallGUI")) return new ScreenWidget(widget, QAccessible::Window);
  if (className == QLatin1String("QWidget")) return new ScreenWidget(widget, QAccessible::Client);
  return nullptr;  // the menu bar and the rest: Qt's
}

}  // namespace

void InstallAccessibility() {
  static const bool installed = (QAccessible::installFactory(&Factory), true);
  (void)installed;
}

}  // namespace tarnwall::panel
