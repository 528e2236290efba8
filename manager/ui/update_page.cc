#include "manager/ui/update_page.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <thread>

#include "manager/core/update_check.h"
#include "manager/ui/about_window.h"
#include "manager/ui/connection_view_window.h"
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/link_label.h"
#include "manager/ui/update_window.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr char kCheckingText[] = "正在获取版本信息...";
constexpr char kUnreachableText[] = "无法连接到服务器";
constexpr char kAdviceText[] = "建议到项目网站下载更新，可以获取新功能和错误修复。";
constexpr char kUpdateTimerName[] = "时钟4";
constexpr int kUpdateWindowDelayMs = 200;

QWidget* MainWindowOf(const ManagerContext& context) { return context.main_window; }

// The menu items and the timer of the main window that open the windows of this page.
void ConnectMainWindowActions(ManagerContext& context) {
  QWidget* main_window = MainWindowOf(context);
  if (!main_window) return;
  const auto find_action = [main_window](const char* menu, const char* item) -> QAction* {
    auto* found = main_window->findChild<QMenu*>(QString::fromUtf8(menu));
    return found ? found->findChild<QAction*>(QString::fromUtf8(item)) : nullptr;
  };
  // Loaded hidden at start; its refresh runs from now on.
  LoadConnectionView(context);
  if (QAction* view = find_action("文件(&F)", "查看连接(&V)..."))
    QObject::connect(view, &QAction::triggered, main_window, [&context] { OpenConnectionView(context); });
  for (const char* menu : {"文件(&F)", "帮助(&H)"}) {
    if (QAction* about = find_action(menu, "关于(&A)..."))
      QObject::connect(about, &QAction::triggered, main_window, [&context] { OpenAboutWindow(context); });
  }
}

class UpdatePage : public QObject, public ManagerPage {
 public:
  UpdatePage(ManagerContext& context, QWidget* page) : context_(context), page_(page) {
    auto* product = Control<QLabel>(page_, "透明标签13");
    product->setText(product->text().replace('#', "Kovra Web Server"));
    auto* current = Control<QLabel>(page_, "透明标签15");
    current->setText(current->text().replace('#', QString::fromUtf8(kOwnVersionIdentity.data(),
                                                                    kOwnVersionIdentity.size())));
    // The published text comes from the network: never read as markup.
    Control<QLabel>(page_, "透明标签12")->setTextFormat(Qt::PlainText);
    Control<QLabel>(page_, "透明标签17")->setWordWrap(true);
    auto* picture = Control<QToolButton>(page_, "图形按钮2");
    picture->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
    picture->setIconSize(picture->size() * 9 / 10);
    Control<LinkLabel>(page_, "透明标签18")->SetNormalColour(QColor(255, 0, 255));
    QObject::connect(Control<LinkLabel>(page_, "透明标签18"), &LinkLabel::clicked, this,
                     [this] { RunUpdater(context_); });
    QObject::connect(Control<LinkLabel>(page_, "透明标签19"), &LinkLabel::clicked, this,
                     [this] { OpenUpdateWindow(context_); });
    if (QTimer* timer = UpdateTimer()) {
      QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
        timer->stop();
        OpenUpdateWindow(context_, published_version_text_);
      });
    }
    ConnectMainWindowActions(context_);
  }

  ~UpdatePage() override {
    cancel_ = true;
    if (check_thread_.joinable()) check_thread_.join();
  }

  // StartUpdateCheck: once per run.
  void Fill() override {
    if (check_thread_.joinable()) return;
    const std::string address = ReadUpdateServerAddress(context_.config_path.toStdString());
    check_thread_ = std::thread([this, address] {
      UpdateFetchLimits limits;
      limits.cancel = &cancel_;
      std::string text = FetchPublishedVersionText(address, limits);
      QMetaObject::invokeMethod(this, [this, text = std::move(text)] { ApplyCheckResult(text); },
                                Qt::QueuedConnection);
    });
  }

 private:
  QTimer* UpdateTimer() const {
    QWidget* main_window = MainWindowOf(context_);
    return main_window ? main_window->findChild<QTimer*>(kUpdateTimerName) : nullptr;
  }

  void ApplyCheckResult(const std::string& text) {
    auto* published = Control<QLabel>(page_, "透明标签12");
    const QString fetched = ShownFileText(text);
    const PublishedVersionVerdict verdict = JudgePublishedVersionText(text);
    if (verdict == PublishedVersionVerdict::kUnreachable) {
      published->setText(published->text().replace(kCheckingText, kUnreachableText));
      return;
    }
    published->setText(published->text().replace(kCheckingText, fetched));
    published_version_text_ = fetched;
    auto* state = Control<QLabel>(page_, "透明标签17");
    state->setVisible(true);
    if (verdict == PublishedVersionVerdict::kUpToDate) return;

    if (QTimer* timer = UpdateTimer()) timer->start(kUpdateWindowDelayMs);
    state->setText(QString::fromUtf8(kAdviceText));
    QFont bold = published->font();
    bold.setBold(true);
    published->setFont(bold);
    QPalette red = published->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    published->setPalette(red);
    Control<QWidget>(page_, "透明标签18")->setVisible(true);
    Control<QWidget>(page_, "透明标签19")->setVisible(true);
    if (QWidget* main_window = MainWindowOf(context_)) {
      if (auto* tabs = main_window->findChild<QTabWidget*>("选择夹1")) tabs->setCurrentWidget(page_);
    }
  }

  ManagerContext& context_;
  QWidget* page_;
  QString published_version_text_;  // `PublishedVersionText`
  std::thread check_thread_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

std::vector<ControlEntry> UpdatePageControls() {
  return {
      {K::PictureButton, "图形按钮2", "", 16, 43, 55, 55},
      {K::TransparentLabel, "透明标签13", "", 79, 41, 241, 16, "# 管理器"},
      {K::TransparentLabel, "透明标签14", "", 79, 61, 377, 16, "当有新的更新的时候我们会通知您。"},
      {K::TransparentLabel, "透明标签15", "", 79, 93, 337, 16, "当前版本： #"},
      {K::TransparentLabel, "透明标签12", "", 79, 118, 337, 16, "官方版本： 正在获取版本信息..."},
      {.kind = K::TransparentLabel, .name = "透明标签17", .parent = "", .left = 79, .top = 144, .width = 385,
       .height = 40, .text = "您正在使用的版本是最新的。", .visible = false},
      {.kind = K::LinkLabel, .name = "透明标签18", .parent = "", .left = 294, .top = 192, .width = 80,
       .height = 21, .text = "立即更新", .visible = false},
      {.kind = K::LinkLabel, .name = "透明标签19", .parent = "", .left = 385, .top = 196, .width = 56,
       .height = 14, .text = "新版内容", .visible = false},
  };
}

std::unique_ptr<ManagerPage> CreateUpdatePage(ManagerContext& context, QWidget* page) {
  return std::make_unique<UpdatePage>(context, page);
}

}  // namespace kovra::manager
