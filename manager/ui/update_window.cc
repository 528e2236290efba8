/*
 * Builds the update window from a fixed table, fetches the update server's page on a worker thread
 * and hands it back as a queued ShowPage call; it also starts the updater program detached.
 * OpenUpdateWindow reuses the main window's existing child, found by the table's class name that
 * BuildWindow sets as its object name, or builds a new one. Either way it sets the title, starts a
 * fetch and shows the window. page_loading_ keeps Navigate to one fetch at a time, and the
 * destructor cancels and joins it.
 */
#include "manager/ui/update_window.h"

#include <QEvent>
#include <QFileInfo>
#include <QPushButton>
#include <QTextBrowser>

#include "manager/core/update_check.h"
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/window_builder.h"
#include "platform/process_supervision.h"

namespace kovra::manager {
namespace {

using K = ControlKind;
constexpr char kClassName[] = "KOVRA_GUI_UPDATE";
constexpr char kTitleTemplate[] = "最新版本：#";
constexpr char kUnreachableText[] = "无法连接到服务器";
// The page body is capped at 1,048,576 bytes.
constexpr size_t kPageSizeLimit = 1024 * 1024;

}  // namespace

const WindowTable& UpdateWindowTable() {
  static const WindowTable table{kClassName,
                               kTitleTemplate,
                               462,
                               338,
                               {
                                   {K::Browser, "超文本浏览框1", "", 0, 0, 456, 264},
                                   {K::Button, "更新", "", 6, 269, 96, 32, "更新(&U)"},
                                   {K::Button, "关闭", "", 352, 269, 96, 32, "关闭(&C)"},
                               }};
  return table;
}

void UpdateWindowHandles::Bind(ControlBinder& bind) {
  bind(browser, "超文本浏览框1");
  bind(update, "更新");
  bind(close, "关闭");
}

UpdateWindow::UpdateWindow(ManagerContext& context, QWidget* owner)
    : QWidget(owner, Qt::Window), context_(context) {
  // Closing deletes the window, so the next OpenUpdateWindow builds a fresh one.
  setAttribute(Qt::WA_DeleteOnClose);
  BuildWindow(this, UpdateWindowTable(), context_.dpi_factor);
  controls_ = BindControls<UpdateWindowHandles>(this, UpdateWindowTable().controls);
  controls_.update->installEventFilter(this);
  controls_.close->installEventFilter(this);
  connect(controls_.update, &QPushButton::clicked, this, [this] {
    RunUpdater(context_);
    // With WA_DeleteOnClose this destroys the window, whose destructor then waits for any page
    // fetch still running.
    this->close();
  });
  connect(controls_.close, &QPushButton::clicked, this, &QWidget::close);
}

UpdateWindow::~UpdateWindow() {
  cancel_ = true;
  if (page_thread_.joinable()) page_thread_.join();
}

void UpdateWindow::SetVersionTitle(const QString& text) {
  setWindowTitle(QString::fromUtf8(kTitleTemplate).replace('#', text));
}

void UpdateWindow::Navigate() {
  // A fetch in progress is left alone. Otherwise the previous thread has already posted its result
  // and is joined before the member is reassigned, since assigning to a joinable std::thread
  // terminates the program.
  if (page_loading_) return;
  if (page_thread_.joinable()) page_thread_.join();
  page_loading_ = true;
  const std::string address = ReadUpdateServerAddress(context_.config_path.toStdString());
  page_thread_ = std::thread([this, address] {
    UpdateFetchLimits limits;
    limits.max_body_bytes = kPageSizeLimit;
    limits.cancel = &cancel_;
    const std::optional<std::string> page = FetchFromUpdateServer(address, kUpdatePagePath, limits);
    // A fetched page, even an empty one, is shown as HTML; only a failed fetch, with no value,
    // gives the unreachable text.
    const QString html = page ? ShownFileText(*page) : QString();
    QMetaObject::invokeMethod(this, [this, html, fetched = page.has_value()] { ShowPage(html, fetched); },
                              Qt::QueuedConnection);
  });
}

void UpdateWindow::ShowPage(const QString& html, bool fetched) {
  if (fetched) {
    controls_.browser->setHtml(html);
  } else {
    controls_.browser->setPlainText(QString::fromUtf8(kUnreachableText));
  }
  page_loading_ = false;
}

bool UpdateWindow::eventFilter(QObject* watched, QEvent* event) {
  // The focused one of the two buttons is the default button.
  if (event->type() == QEvent::FocusIn) {
    controls_.update->setDefault(watched == controls_.update);
    controls_.close->setDefault(watched == controls_.close);
  }
  // Returning the base result lets every event reach the buttons as usual.
  return QWidget::eventFilter(watched, event);
}

void RunUpdater(ManagerContext& context) {
  const QString path = context.program_folder + "/KovraUpdater";
  const QFileInfo updater(path);
  // A missing file, a folder or a file without execute permission ends here quietly.
  if (!updater.isFile() || !updater.isExecutable()) return;
  platform::ChildOptions options;
  options.working_directory = context.program_folder.toStdString();
  // The updater is an extra: when it cannot start, the program goes on as it is, without a word.
  platform::IgnoreFailure(platform::StartDetachedProcess({path.toStdString()}, options));
}

namespace {

UpdateWindow* LoadUpdateWindow(ManagerContext& context) {
  if (context.main_window) {
    if (auto* loaded = context.main_window->findChild<UpdateWindow*>(kClassName, Qt::FindDirectChildrenOnly))
      return loaded;
  }
  // With no main window, the new window has no owner.
  return new UpdateWindow(context, context.main_window);
}

void ShowUpdateWindow(ManagerContext& context, const QString& title_text) {
  UpdateWindow* window = LoadUpdateWindow(context);
  window->SetVersionTitle(title_text);
  window->Navigate();
  window->show();
  window->raise();
}

}  // namespace

void OpenUpdateWindow(ManagerContext& context, const QString& published_version_text) {
  ShowUpdateWindow(context, published_version_text);
}

void OpenUpdateWindow(ManagerContext& context) { ShowUpdateWindow(context, QStringLiteral("Kovra")); }

}  // namespace kovra::manager
