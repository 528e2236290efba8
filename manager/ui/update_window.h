// UpdateWindow: the update server's page about the new version, with "更新(&U)" (start the
// updater) and "关闭(&C)". Not modal, owned by the main window; one at a time.
#pragma once

#include <QWidget>

#include <atomic>
#include <thread>

#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QPushButton;
class QTextBrowser;

namespace kovra::manager {

const WindowTable& UpdateWindowTable();

class ControlBinder;

// The window's controls that its code uses, bound once after the window is built.
struct UpdateWindowHandles {
  QTextBrowser* browser = nullptr;
  QPushButton* update = nullptr;
  QPushButton* close = nullptr;

  void Bind(ControlBinder& bind);
};

class UpdateWindow : public QWidget {
  Q_OBJECT
 public:
  UpdateWindow(ManagerContext& context, QWidget* owner);
  // Ends a page fetch that still runs (it is cancelled) before the window goes.
  ~UpdateWindow() override;

  // The title "最新版本：#" with "#" replaced by text.
  void SetVersionTitle(const QString& text);
  // Fetches the update server's page on a thread of its own and shows it in the browser, which
  // loads nothing further and runs no scripts. A failed fetch shows "无法连接到服务器".
  void Navigate();
  bool PageLoading() const { return page_loading_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowPage(const QString& html, bool fetched);

  ManagerContext& context_;
  UpdateWindowHandles controls_;
  std::thread page_thread_;
  std::atomic<bool> cancel_{false};
  bool page_loading_ = false;
};

// Starts <program folder>/KovraUpdater when it is there, without waiting and without a report.
void RunUpdater(ManagerContext& context);

// The automatic path after a check found another version: the title shows the fetched text.
void OpenUpdateWindow(ManagerContext& context, const QString& published_version_text);
// The link "新版内容": the title reads 最新版本：Kovra.
void OpenUpdateWindow(ManagerContext& context);

}  // namespace kovra::manager
