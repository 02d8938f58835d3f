#include "panel/Accessibility.h"

#include "panel/LinkLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QLabel>
#include <QRegularExpression>
#include <QUrl>

namespace tarnwall::panel {

namespace {

// The address of the label's one link.
QString LinkTarget(const QLabel& label) {
  static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
  return href.match(label.text()).captured(1);
}

class LinkLabelAccessible final : public QAccessibleWidget {
 public:
  explicit LinkLabelAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

  QString text(QAccessible::Text kind) const override {
    const auto* label = static_cast<const QLabel*>(widget());
    if (kind == QAccessible::Value) return LinkTarget(*label);
    return QAccessibleWidget::text(kind);  // the name and description the window set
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

// Asked with the most derived class name first, so the link labels are
// ours before Qt's own factory sees a QLabel.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
  if (className != QLatin1String(LinkLabel::staticMetaObject.className())) return nullptr;
  auto* label = qobject_cast<LinkLabel*>(object);
  return label != nullptr ? new LinkLabelAccessible(label) : nullptr;
}

}  // namespace

void InstallAccessibility() {
  static const bool installed = (QAccessible::installFactory(&Factory), true);
  (void)installed;
}

}  // namespace tarnwall::panel
