#include "manager/ui/window_builder.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QEvent>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>

#include "manager/ui/link_label.h"

namespace kovra::manager {
namespace {

// A browser for texts of our own: links open nothing and no remote resource is ever fetched.
class LocalTextBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

// The tables place a page's controls in their tab control's coordinates, strip included, as far
// as one pixel from its left edge and two from its bottom. A Qt page lies below the strip and
// inside the pane's frame of two pixels, so the page's (0, 0) takes the design point
// (1, strip height), and the strip keeps the design's height: the taller strip of Qt's own
// measure would leave a page too short for the tables.
constexpr int kTabStripHeight = 24;
constexpr QPoint kTabPageOrigin{1, kTabStripHeight};

class TabStrip : public QTabBar {
 public:
  TabStrip(int height, QWidget* parent) : QTabBar(parent), height_(height) {}

 protected:
  QSize tabSizeHint(int index) const override { return {QTabBar::tabSizeHint(index).width(), height_}; }
  QSize minimumTabSizeHint(int index) const override {
    return {QTabBar::minimumTabSizeHint(index).width(), height_};
  }

 private:
  int height_;
};

class TabControl : public QTabWidget {
 public:
  TabControl(int strip_height, QWidget* parent) : QTabWidget(parent) {
    setTabBar(new TabStrip(strip_height, this));
  }
};

QWidget* CreateWidget(const ControlEntry& entry, QWidget* parent, double dpi_factor) {
  const QString text = QString::fromUtf8(entry.text);
  switch (entry.kind) {
    case ControlKind::Label:
    case ControlKind::Picture:
      return new QLabel(text, parent);
    case ControlKind::TransparentLabel: {
      auto* label = new QLabel(text, parent);
      label->setAttribute(Qt::WA_TranslucentBackground);
      label->setAutoFillBackground(false);
      return label;
    }
    case ControlKind::LinkLabel: {
      auto* link = new LinkLabel(parent);
      link->setText(text);
      return link;
    }
    case ControlKind::PictureButton: {
      auto* button = new QToolButton(parent);
      button->setAutoRaise(true);
      button->setText(text);
      return button;
    }
    case ControlKind::Button:
      return new QPushButton(text, parent);
    case ControlKind::Edit:
    case ControlKind::PasswordEdit: {
      auto* edit = new QLineEdit(text, parent);
      if (entry.kind == ControlKind::PasswordEdit) edit->setEchoMode(QLineEdit::Password);
      return edit;
    }
    case ControlKind::MultiLineEdit: {
      auto* edit = new QPlainTextEdit(text, parent);
      edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      return edit;
    }
    case ControlKind::CheckBox:
      return new QCheckBox(text, parent);
    case ControlKind::RadioButton:
      return new QRadioButton(text, parent);
    case ControlKind::ComboBox: {
      auto* combo = new QComboBox(parent);
      for (const char* item : entry.items) combo->addItem(QString::fromUtf8(item));
      return combo;
    }
    case ControlKind::ListView: {
      auto* list = new QTreeWidget(parent);
      list->setRootIsDecorated(false);
      list->setUniformRowHeights(true);
      list->setAllColumnsShowFocus(true);
      QStringList captions;
      for (const char* caption : entry.items) captions << QString::fromUtf8(caption);
      list->setColumnCount(static_cast<int>(captions.size()));
      list->setHeaderLabels(captions);
      list->header()->setStretchLastSection(false);
      return list;
    }
    case ControlKind::GroupBox:
      return new QGroupBox(text, parent);
    case ControlKind::TabControl:
      return new TabControl(Scaled(kTabStripHeight, dpi_factor), parent);
    case ControlKind::TabPage:
      return new QWidget(parent);
    case ControlKind::StatusBar: {
      auto* bar = new QWidget(parent);
      for (size_t i = 0; i < entry.widths.size(); ++i) {
        auto* part = new QLabel(bar);
        part->setObjectName(QString::fromUtf8(entry.name) + ".part" + QString::number(i));
        part->setFrameShape(QFrame::StyledPanel);
        part->setFrameShadow(QFrame::Sunken);
        part->setIndent(2);
      }
      return bar;
    }
    case ControlKind::Browser: {
      auto* browser = new LocalTextBrowser(parent);
      browser->setOpenLinks(false);
      browser->setOpenExternalLinks(false);
      return browser;
    }
    case ControlKind::Timer:
      return nullptr;
  }
  return nullptr;
}

constexpr char kTabPageProperty[] = "kovraTabPage";

// The widget that holds children named after `name`: the window itself, or a control of it.
QWidget* FindContainer(QWidget* host, const char* name) {
  if (!name || !*name) return host;
  const QString wanted = QString::fromUtf8(name);
  if (host->objectName() == wanted) return host;
  return Control<QWidget>(host, wanted);
}

void LayoutStatusBar(QWidget* bar, const ControlEntry& entry, double dpi_factor) {
  const QList<QLabel*> parts = bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  int left = 0;
  for (int i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int width = last ? bar->width() - left : Scaled(entry.widths[i], dpi_factor);
    parts[i]->setGeometry(left, 0, width, bar->height());
    left += width;
  }
}

// The nearest logical coordinate at or next to `logical` that falls on a whole device pixel.
int OnWholeDevicePixel(int logical, double device_pixel_ratio) {
  for (int shift : {0, -1, 1, -2, 2, -3, 3}) {
    const double device = (logical + shift) * device_pixel_ratio;
    if (std::fabs(device - std::round(device)) < 1e-6) return logical + shift;
  }
  return logical;
}

// At a fractional device pixel ratio (Qt's own scaling by 1.5, say) a frame line of a scrolling
// control that starts between device pixels is painted over by the control's viewport, whose area
// is rounded out to whole pixels: the edit box lost its left and bottom lines, a list its right
// one. Each such control is moved and sized by a logical pixel at most so that its frame lines
// start on whole device pixels. At whole ratios nothing moves. Runs when the window is shown, once
// its tab controls have placed their pages.
class FrameLineAligner : public QObject {
 public:
  explicit FrameLineAligner(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Show) Align();
    return false;
  }

 private:
  void Align() {
    const double ratio = window_->devicePixelRatioF();
    if (std::fabs(ratio - std::round(ratio)) < 1e-6) return;
    for (QAbstractScrollArea* area : window_->findChildren<QAbstractScrollArea*>()) {
      if (area->frameShape() == QFrame::NoFrame || area->isWindow()) continue;
      const QPoint at = area->mapTo(window_, QPoint(0, 0));
      const int left = OnWholeDevicePixel(at.x(), ratio);
      const int top = OnWholeDevicePixel(at.y(), ratio);
      const int right = OnWholeDevicePixel(at.x() + area->width() - 1, ratio);
      const int bottom = OnWholeDevicePixel(at.y() + area->height() - 1, ratio);
      area->setGeometry(area->x() + left - at.x(), area->y() + top - at.y(), right - left + 1, bottom - top + 1);
    }
  }

  QWidget* const window_;
};

}  // namespace

double ScreenDpiFactor() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double factor = screen ? screen->logicalDotsPerInchX() / 96.0 : 1.0;
  return std::fabs(factor) <= 1e-7 ? 1.0 : factor;
}

int Scaled(int design, double dpi_factor) {
  // The factor is a 32-bit float in the window tables' scaling rule.
  return static_cast<int>(static_cast<float>(design) * static_cast<float>(dpi_factor));
}

void BuildControls(QWidget* host, const std::vector<ControlEntry>& controls, double dpi_factor) {
  for (const ControlEntry& entry : controls) {
    const QString name = QString::fromUtf8(entry.name);
    if (entry.kind == ControlKind::Timer) {
      auto* timer = new QTimer(host);
      timer->setObjectName(name);
      timer->setInterval(entry.interval);
      // An interval of 0 means stopped: a running Qt timer of 0 would fire continuously.
      if (entry.interval > 0) timer->start();
      continue;
    }
    QWidget* container = FindContainer(host, entry.parent);
    QWidget* widget = CreateWidget(entry, container, dpi_factor);
    widget->setObjectName(name);
    if (entry.kind == ControlKind::TabPage) {
      auto* tabs = qobject_cast<QTabWidget*>(container);
      if (tabs) tabs->addTab(widget, QString::fromUtf8(entry.text));
    } else {
      QRect rect(Scaled(entry.left, dpi_factor), Scaled(entry.top, dpi_factor),
                 Scaled(entry.width, dpi_factor), Scaled(entry.height, dpi_factor));
      if (container->property(kTabPageProperty).toBool())
        rect.translate(-Scaled(kTabPageOrigin.x(), dpi_factor), -Scaled(kTabPageOrigin.y(), dpi_factor));
      widget->setGeometry(rect);
    }
    if (entry.kind == ControlKind::TabPage) widget->setProperty(kTabPageProperty, true);
    QFont font = widget->font();
    const int points = entry.font_size > 0 ? entry.font_size : kDefaultFontSize;
    font.setPixelSize(std::max(1, Scaled(points, dpi_factor) * 96 / 72));
    widget->setFont(font);
    if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
      for (size_t i = 0; i < entry.widths.size(); ++i)
        list->setColumnWidth(static_cast<int>(i), Scaled(entry.widths[i], dpi_factor));
    }
    if (entry.kind == ControlKind::StatusBar) {
      // A status bar docks at the bottom of its window across the whole width, wherever its
      // table places it.
      const int height = Scaled(entry.height, dpi_factor);
      const QSize area = container == host && host->isWindow() && host->minimumWidth() > 0
                             ? host->minimumSize()
                             : container->size();
      widget->setGeometry(0, area.height() - height, area.width(), height);
      LayoutStatusBar(widget, entry, dpi_factor);
    }
    widget->setEnabled(entry.enabled);
    if (!entry.visible) widget->setVisible(false);
  }
}

void BuildWindow(QWidget* window, const WindowTable& table, double dpi_factor) {
  window->setObjectName(QString::fromUtf8(table.class_name));
  window->setWindowTitle(QString::fromUtf8(table.caption));
  const int width = Scaled(table.width, dpi_factor);
  const int height = Scaled(table.height, dpi_factor);
  window->setFixedSize(width, height);
  BuildControls(window, table.controls, dpi_factor);
  new FrameLineAligner(window);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    window->move((area.width() - width) / 2, (area.height() - height) / 2);
  }
}

bool ControlBinder::InTable(std::string_view name) const {
  for (const ControlEntry& entry : table_) {
    if (name == entry.name) return true;
  }
  return false;
}

QStringList ControlBinder::UnboundActiveEntries() const {
  QStringList unbound;
  for (const ControlEntry& entry : table_) {
    switch (entry.kind) {
      case ControlKind::Label:
      case ControlKind::TransparentLabel:
      case ControlKind::Picture:
      case ControlKind::GroupBox:
      case ControlKind::TabPage:
        continue;
      default:
        break;
    }
    if (!bound_.count(entry.name)) unbound << QString::fromUtf8(entry.name);
  }
  return unbound;
}

}  // namespace kovra::manager
