// What the mapping and certificate windows share: editor windows built from their tables, modal
// over the main window and destroyed when closed, and the small pictures of their lists.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <string>

#include "manager/ui/file_text_boxes.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace kovra::manager {

// Builds the window from table over the main window, with "#" of its caption replaced by
// caption_fill and the 32 x 32 picture put into the picture control named picture_name.
QDialog* CreateEditorDialog(const ManagerContext& context, const WindowTable& table, const QString& caption_fill,
                            const char* picture_name);

// The pictures of the lists: 0 and 1 are told apart at a glance (the certificate list marks its
// default certificate with 0).
QIcon ListPicture(int index);

// Appends a row of texts showing picture `picture` (kept in the item, so it can be asked for).
QTreeWidgetItem* AppendRow(QTreeWidget* list, const QStringList& texts, int picture);
int RowPicture(const QTreeWidgetItem* item);
// Appends a row of a mapping list, all of whose rows show the same picture.
QTreeWidgetItem* AppendMappingRow(QTreeWidget* list, const QStringList& texts);
void SetRowPicture(QTreeWidgetItem* item, int picture);

// The one selected row, or nullptr.
QTreeWidgetItem* SelectedRow(const QTreeWidget* list);

// Texts read from the program's files, which may be of the legacy code page (ShownFileText).
inline QString Text(const std::string& bytes) { return ShownFileText(bytes); }
inline std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace kovra::manager
