/*
 * Describes the wait window as a table holding a picture and a label, builds it frameless at the
 * given scale, and fills the picture with a resource image fitted to its box.
 */
#include "manager/ui/wait_window.h"

#include <QLabel>
#include <QPixmap>

#include "manager/ui/window_builder.h"

namespace kovra::manager {

WindowTable WaitWindowTable() {
  WindowTable table{"KOVRA_GUI_WNDWAIT", "", 241, 66, {}};
  table.controls = {
      {.kind = ControlKind::Picture, .name = "图片框1", .parent = "", .left = 10, .top = 14, .width = 32, .height = 32},
      {.kind = ControlKind::Label, .name = "标签1", .parent = "", .left = 50, .top = 21, .width = 179, .height = 16,
       .text = "正在应用设置，请稍候..."},
  };
  return table;
}

void WaitWindowHandles::Bind(ControlBinder& bind) { bind(picture, "图片框1"); }

WaitWindow::WaitWindow(QWidget* owner, double dpi_factor) : QWidget(owner, Qt::Dialog | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  BuildWindow(this, WaitWindowTable(), dpi_factor);
  QLabel* picture = BindControls<WaitWindowHandles>(this, WaitWindowTable().controls).picture;
  // KeepAspectRatio fits the image inside the 32 by 32 design box, scaled by the factor, without
  // stretching it.
  picture->setPixmap(QPixmap(":/kovra/icons/wait.png").scaled(picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace kovra::manager
