#include "manager/ui/plugin_info_window.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

#include "manager/ui/window_builder.h"

namespace kovra::manager {

const WindowTable& PluginInfoWindowTable() {
  using K = ControlKind;
  static const WindowTable table{"PluginInfoWindow",
                               "插件信息",
                               301,
                               192,
                               {
                                   {K::Picture, "插件图标", "", 11, 10, 32, 32},
                                   {K::Label, "插件名称", "", 55, 10, 168, 16},
                                   {K::Label, "插件版本", "", 55, 26, 168, 16, "版本: #"},
                                   {K::Label, "插件作者", "", 55, 42, 168, 16, "作者: #"},
                                   {K::MultiLineEdit, "插件简介", "", 55, 66, 228, 56},
                                   {K::Button, "确定", "", 195, 127, 88, 26, "确定(&O)"},
                               }};
  return table;
}

void OpenPluginInfoWindow(QWidget* owner, double dpi_factor, const QString& name, const QString& version,
                          const QString& author, const QString& description) {
  auto* window = new QDialog(owner);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowModality(Qt::ApplicationModal);
  BuildWindow(window, PluginInfoWindowTable(), dpi_factor);
  auto* icon = Control<QLabel>(window, "插件图标");
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(icon->size()));
  Control<QLabel>(window, "插件名称")->setText(name);
  auto* version_label = Control<QLabel>(window, "插件版本");
  version_label->setText(version_label->text().replace("#", version));
  auto* author_label = Control<QLabel>(window, "插件作者");
  author_label->setText(author_label->text().replace("#", author));
  auto* description_box = Control<QPlainTextEdit>(window, "插件简介");
  description_box->setPlainText(description);
  description_box->setReadOnly(true);
  auto* ok = Control<QPushButton>(window, "确定");
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, window, &QDialog::close);
  window->show();
}

}  // namespace kovra::manager
