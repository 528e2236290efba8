#include "manager/ui/log_page.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "manager/core/uptime_text.h"
#include "manager/core/error_log_view.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/message_box.h"
#include "manager/ui/window_builder.h"
#include "platform/os_error.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr char kListName[] = "日志列表框";
constexpr char kRunningState[] = "正在运行";
constexpr int kTextColumn = 2;

// The text column wraps, its rows as tall as their text (the list's own size hint measures a text
// as one line); the time and source columns keep to one line.
class WrappedTextDelegate : public QStyledItemDelegate {
 public:
  WrappedTextDelegate(QTreeWidget* list, int text_column)
      : QStyledItemDelegate(list), list_(list), text_column_(text_column) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem in_column(option);
    if (index.column() == text_column_) in_column.rect.setSize(QSize(list_->columnWidth(text_column_), 1));
    return QStyledItemDelegate::sizeHint(in_column, index);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() == text_column_) {
      option->features |= QStyleOptionViewItem::WrapText;
    } else {
      option->features &= ~QStyleOptionViewItem::WrapText;
    }
  }

 private:
  QTreeWidget* list_;
  int text_column_;
};

// One reading of the file: what a reload shows, numbered so that an older reading that arrives late
// never replaces a newer one.
struct LogReading {
  uint64_t sequence = 0;
  bool empty = true;  // nothing was read
  ErrorLogContents contents;
};

class LogPage : public QObject, public ManagerPage {
 public:
  explicit LogPage(const PageSetup& setup)
      : context_(setup.context),
        window_(setup.window),
        menu_(setup.menus.log),
        list_(setup.controls.log.list),
        log_path_((context_.program_folder + "/error.log").toStdString()) {
    const QStyle* style = QApplication::style();
    plain_icon_ = style->standardIcon(QStyle::SP_MessageBoxInformation);
    error_icon_ = style->standardIcon(QStyle::SP_MessageBoxCritical);
    list_->setIconSize(QSize(16, 16));
    // The time column is just wide enough for its text beside the picture; "..." would hide the
    // seconds.
    list_->setTextElideMode(Qt::ElideNone);
    // A line longer than its column (a start that failed names its port and its site file at the end)
    // wraps onto further lines of its row, and its tooltip holds it whole.
    list_->setUniformRowHeights(false);
    list_->setItemDelegate(new WrappedTextDelegate(list_, kTextColumn));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { ShowLogListMenu(at); });

    connect(&context_.events, &ManagerEvents::errorLogReloadRequested, this, [this] { ReloadErrorLogNow(); });
    connect(&context_.events, &ManagerEvents::errorLogAsyncReloadRequested, this, [this] { StartLogReloadThread(); });
    connect(menu_.refresh, &QAction::triggered, this, [this] { ReloadErrorLogNow(); });
    connect(menu_.clear, &QAction::triggered, this, [this] { ClearErrorLog(); });
  }

  ~LogPage() override {
    if (reload_thread_.joinable()) reload_thread_.join();
  }

  void Fill() override { ReloadErrorLogNow(); }

 private:
  // Reads and parses the file; the lock lets one reading run at a time.
  LogReading ReadLog() {
    std::lock_guard<std::mutex> hold(error_log_lock_);
    LogReading reading;
    reading.sequence = ++last_sequence_;
    const std::string bytes = ReadErrorLogTail(log_path_);
    reading.empty = bytes.empty();
    if (!reading.empty) reading.contents = ParseErrorLog(bytes);
    return reading;
  }

  void ReloadErrorLogNow() { ApplyReading(ReadLog()); }

  // The timer's reload: read off the window thread, shown on it. While one is still reading, a tick
  // starts no second one.
  void StartLogReloadThread() {
    if (reloading_.exchange(true)) return;
    if (reload_thread_.joinable()) reload_thread_.join();
    reload_thread_ = std::thread([this] {
      LogReading reading = ReadLog();
      // Queued to the window thread; the page joins this thread before it goes, so `this` lives.
      QMetaObject::invokeMethod(
          this, [this, reading = std::move(reading)]() mutable { ApplyReading(std::move(reading)); },
          Qt::QueuedConnection);
      reloading_ = false;
    });
  }

  void ApplyReading(LogReading reading) {
    if (reading.sequence <= last_applied_) return;
    last_applied_ = reading.sequence;
    list_->clear();
    if (reading.empty) return;

    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(reading.contents.rows.size()));
    for (const ErrorLogRow& row : reading.contents.rows) {
      auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(row.time), QString::fromStdString(row.source),
                                                   QString::fromStdString(row.text)});
      item->setIcon(0, row.is_error ? error_icon_ : plain_icon_);
      // As rich text, so that a tip longer than the screen is wide wraps.
      const QString whole = Qt::convertFromPlainText(QString::fromStdString(row.text), Qt::WhiteSpaceNormal);
      for (int column = 0; column <= kTextColumn; ++column) item->setToolTip(column, whole);
      items.append(item);
    }
    list_->addTopLevelItems(items);
    if (!items.isEmpty()) list_->scrollToItem(items.last());
    if (reading.contents.worker_pid) context_.worker_pid = *reading.contents.worker_pid;

    if (context_.ServiceStateText() == kRunningState) {
      ShowUptime(reading.contents.rows);
      emit window_.uptimeClockWanted(true);
    } else {
      emit window_.uptimeClockWanted(false);
    }
  }

  void ShowUptime(const std::vector<ErrorLogRow>& rows) {
    const std::optional<size_t> start = FindLastWorkerStart(rows);
    if (!start) return;
    const std::optional<int32_t> seconds = SecondsSinceStamp(rows[*start].stamp, std::time(nullptr));
    if (!seconds) return;
    emit window_.uptimeFound("已运行: " + QString::fromStdString(FormatUptime(*seconds)));
  }

  void ShowLogListMenu(const QPoint& at) {
    if (list_->itemAt(at)) menu_.menu->popup(list_->viewport()->mapToGlobal(at));
  }

  void ClearErrorLog() {
    if (ShowMessage("确定要删除日志吗？\r\n注意：这将删除本地日志文件。", MB_YESNO | MB_ICONWARNING, "日志管理") != IDYES) {
      return;
    }
    if (const platform::Status emptied = EmptyErrorLog(log_path_); !emptied.ok()) {
      ShowMessage("无法清空日志：" + QString::fromStdString(log_path_) + "\r\n" +
                      QString::fromStdString(platform::OsErrorText(emptied.error_number())).trimmed(),
                  MB_ICONERROR, "日志管理");
    }
    ReloadErrorLogNow();
  }

  ManagerContext& context_;
  PageSignals& window_;  // the status bar's uptime follows its signals
  const LogMenu& menu_;
  QTreeWidget* list_;
  const std::string log_path_;
  QIcon plain_icon_, error_icon_;

  std::mutex error_log_lock_;  // one reading at a time
  uint64_t last_sequence_ = 0;  // under error_log_lock_
  uint64_t last_applied_ = 0;   // window thread
  std::atomic<bool> reloading_{false};
  std::thread reload_thread_;
};

}  // namespace

std::vector<ControlEntry> LogPageControls() {
  return {
      {.kind = K::ListView, .name = kListName, .parent = "", .left = 1, .top = 26, .width = 464, .height = 212,
       .widths = {120, 65, 262}, .items = {"时间", "事件源", "内容"}},
  };
}

void LogPageHandles::Bind(ControlBinder& bind) { bind(list, kListName); }

std::unique_ptr<ManagerPage> CreateLogPage(const PageSetup& setup) {
  return std::make_unique<LogPage>(setup);
}

}  // namespace kovra::manager
