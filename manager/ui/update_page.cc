/*
 * Gives the update page its behaviour on controls bound from its table. The constructor fills the
 * product and the current version into the '#' placeholders and wires the two links. Fill starts
 * one background fetch of the published version text, and the result comes back as a queued call
 * to ApplyCheckResult, which replaces the checking text in the published-version label. Any
 * verdict other than unreachable or up to date also asks the main window, through PageSignals, to
 * open the update window and to bring this page forward. The destructor raises the cancel flag and
 * joins the thread.
 */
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
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/link_label.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/update_window.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

// ApplyCheckResult finds this text by exact match inside the label, so it must stay equal to the
// tail of the table's text for 透明标签12.
constexpr char kCheckingText[] = "正在获取版本信息...";
constexpr char kUnreachableText[] = "无法连接到服务器";
constexpr char kAdviceText[] = "建议到项目网站下载更新，可以获取新功能和错误修复。";

class UpdatePage : public QObject, public ManagerPage {
 public:
  explicit UpdatePage(const PageSetup& setup)
      : context_(setup.context), page_(setup.page), window_(setup.window), controls_(setup.controls.update) {
    QLabel* product = controls_.product;
    product->setText(product->text().replace('#', "Kovra Web Server"));
    QLabel* current = controls_.current_version;
    current->setText(current->text().replace('#', QString::fromUtf8(kOwnVersionIdentity.data(),
                                                                    kOwnVersionIdentity.size())));
    // The published text comes from the network: never read as markup.
    controls_.published_version->setTextFormat(Qt::PlainText);
    controls_.verdict->setWordWrap(true);
    QToolButton* picture = controls_.picture;
    picture->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
    // The icon takes nine tenths of the button: at a factor of 1, a 55 by 55 button gets a 49 by
    // 49 icon.
    picture->setIconSize(picture->size() * 9 / 10);
    controls_.run_updater->SetNormalColour(QColor(255, 0, 255));
    QObject::connect(controls_.run_updater, &LinkLabel::clicked, this, [this] { RunUpdater(context_); });
    QObject::connect(controls_.whats_new, &LinkLabel::clicked, this, [this] { OpenUpdateWindow(context_); });
  }

  ~UpdatePage() override {
    cancel_ = true;
    if (check_thread_.joinable()) check_thread_.join();
  }

  // StartUpdateCheck: once per run.
  void Fill() override {
    // A joinable thread means a check has already run or is running, so later fills do nothing.
    if (check_thread_.joinable()) return;
    const std::string address = ReadUpdateServerAddress(context_.config_path.toStdString());
    // The address is captured by value; the result reaches the page only through the queued call,
    // so the labels are touched only from that call and not from the worker.
    check_thread_ = std::thread([this, address] {
      UpdateFetchLimits limits;
      limits.cancel = &cancel_;
      std::string text = FetchPublishedVersionText(address, limits);
      QMetaObject::invokeMethod(this, [this, text = std::move(text)] { ApplyCheckResult(text); },
                                Qt::QueuedConnection);
    });
  }

 private:
  void ApplyCheckResult(const std::string& text) {
    QLabel* published = controls_.published_version;
    const QString fetched = ShownFileText(text);
    const PublishedVersionVerdict verdict = JudgePublishedVersionText(text);
    // Unreachable leaves the verdict and both links hidden and stores no version text.
    if (verdict == PublishedVersionVerdict::kUnreachable) {
      published->setText(published->text().replace(kCheckingText, kUnreachableText));
      return;
    }
    published->setText(published->text().replace(kCheckingText, fetched));
    published_version_text_ = fetched;
    QLabel* state = controls_.verdict;
    state->setVisible(true);
    // Up to date keeps the verdict's table text '您正在使用的版本是最新的。' and stops here. Any other verdict
    // replaces it with the advice, marks the version bold and red, shows both links and brings the
    // page up.
    if (verdict == PublishedVersionVerdict::kUpToDate) return;

    // The update window gets the fetched text for its title.
    emit window_.updateWindowDue(published_version_text_);
    state->setText(QString::fromUtf8(kAdviceText));
    QFont bold = published->font();
    bold.setBold(true);
    published->setFont(bold);
    QPalette red = published->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    published->setPalette(red);
    controls_.run_updater->setVisible(true);
    controls_.whats_new->setVisible(true);
    emit window_.pageShowRequested(page_);
  }

  ManagerContext& context_;
  QWidget* page_;
  PageSignals& window_;  // brings the page to the front and opens the update window
  const UpdatePageHandles controls_;
  QString published_version_text_;  // `PublishedVersionText`
  std::thread check_thread_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

// Coordinates are at a factor of 1; the last three entries start hidden and only ApplyCheckResult
// shows them.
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

void UpdatePageHandles::Bind(ControlBinder& bind) {
  bind(picture, "图形按钮2");
  bind(product, "透明标签13");
  bind(current_version, "透明标签15");
  bind(published_version, "透明标签12");
  bind(verdict, "透明标签17");
  bind(run_updater, "透明标签18");
  bind(whats_new, "透明标签19");
}

std::unique_ptr<ManagerPage> CreateUpdatePage(const PageSetup& setup) {
  return std::make_unique<UpdatePage>(setup);
}

}  // namespace kovra::manager
