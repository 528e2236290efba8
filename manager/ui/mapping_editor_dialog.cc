/*
 * Builds the editor dialogs and handles the list rows for the mapping editors. CreateEditorDialog
 * builds a window from a WindowTable and parents it to the main window. It deletes itself on close
 * and blocks the whole application while open. It puts "#" in the caption, a standard picture and
 * wrapping on tall labels. The row helpers keep a picture number on each row under kPictureRole,
 * next to the row's icon, so RowPicture can read back what SetRowPicture stored.
 */
#include "manager/ui/mapping_editor_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QTreeWidget>

#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

// The picture number sits in column 0 under this role, beside the texts. Rows made by
// AppendMappingRow never set it, so RowPicture reads 0 for them, as an empty QVariant converts to
// 0.
constexpr int kPictureRole = Qt::UserRole + 1;

}  // namespace

QDialog* CreateEditorDialog(const ManagerContext& context, const WindowTable& table, const QString& caption_fill,
                            const char* picture_name) {
  auto* dialog = new QDialog(context.main_window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  BuildWindow(dialog, table, context.dpi_factor);
  // The size stays as BuildWindow laid it out from the table, so the user can't stretch the
  // controls out of place.
  dialog->setFixedSize(dialog->size());
  dialog->setWindowTitle(QString::fromUtf8(table.caption).replace("#", caption_fill));
  QLabel* picture = nullptr;
  ControlBinder bind(dialog, table.controls);
  bind(picture, picture_name);
  const int side = picture->width();
  picture->setPixmap(QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(side, side));
  picture->setScaledContents(true);
  // The explanation fills its box in lines, as the box's height allows for.
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    // For example, a label 40 pixels high with a 15-pixel font is taller than 30 and wraps, while
    // a one-line label keeps a single line.
    if (label->height() > 2 * label->fontMetrics().height()) label->setWordWrap(true);
  }
  return dialog;
}

QIcon ListPicture(int index) {
  // Picture 0 is the apply icon; every other number gets the plain file icon.
  return QApplication::style()->standardIcon(index == 0 ? QStyle::SP_DialogApplyButton : QStyle::SP_FileIcon);
}

QTreeWidgetItem* AppendRow(QTreeWidget* list, const QStringList& texts, int picture) {
  auto* item = new QTreeWidgetItem(list, texts);
  SetRowPicture(item, picture);
  return item;
}

QTreeWidgetItem* AppendMappingRow(QTreeWidget* list, const QStringList& texts) {
  auto* item = new QTreeWidgetItem(list, texts);
  item->setIcon(0, QApplication::style()->standardIcon(QStyle::SP_FileLinkIcon));
  return item;
}

int RowPicture(const QTreeWidgetItem* item) { return item->data(0, kPictureRole).toInt(); }

void SetRowPicture(QTreeWidgetItem* item, int picture) {
  item->setData(0, kPictureRole, picture);
  item->setIcon(0, ListPicture(picture));
}

QTreeWidgetItem* SelectedRow(const QTreeWidget* list) {
  const QList<QTreeWidgetItem*> selected = list->selectedItems();
  // Only the first selected row counts; with nothing selected the caller gets null.
  return selected.isEmpty() ? nullptr : selected.front();
}

}  // namespace kovra::manager
