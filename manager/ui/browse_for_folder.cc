#include "manager/ui/browse_for_folder.h"

#include <QFileDialog>

namespace kovra::manager {
namespace {

FolderBrowserHandler& Handler() {
  static FolderBrowserHandler handler;
  return handler;
}

}  // namespace

QString BrowseForFolder(QWidget* owner, const QString& title, const QString& initial_folder) {
  if (Handler()) return Handler()(owner, title, initial_folder);
  // Qt's own dialog, so it looks the same everywhere; only folders of the file system are offered.
  return QFileDialog::getExistingDirectory(owner, title, initial_folder,
                                           QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

void SetFolderBrowserHandler(FolderBrowserHandler handler) { Handler() = std::move(handler); }

}  // namespace kovra::manager
