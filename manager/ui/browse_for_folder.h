// The folder picker of the site editor and the new-site wizard.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kovra::manager {

// Shows a folder dialog owned by owner, titled title, opened at initial_folder; returns the chosen
// folder's path, or "" when the dialog was cancelled.
QString BrowseForFolder(QWidget* owner, const QString& title, const QString& initial_folder);

// Tests answer the dialog themselves: handler gets the three arguments and returns the folder. An
// empty handler restores the dialog.
using FolderBrowserHandler = std::function<QString(QWidget*, const QString&, const QString&)>;
void SetFolderBrowserHandler(FolderBrowserHandler handler);

}  // namespace kovra::manager
