/*
 * Builds and shows a dialog describing one plug-in. A static control table is built into the
 * dialog and bound by name to the handles, then filled with the passed texts; its OK button closes
 * it.
 */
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
  // Built once on the first call; the version and author labels carry a '#' that
  // OpenPluginInfoWindow replaces with the passed text.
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

void PluginInfoHandles::Bind(ControlBinder& bind) {
  bind(icon, "插件图标");
  bind(name, "插件名称");
  bind(version, "插件版本");
  bind(author, "插件作者");
  bind(description, "插件简介");
  bind(ok, "确定");
}

void OpenPluginInfoWindow(QWidget* owner, double dpi_factor, const QString& name, const QString& version,
                          const QString& author, const QString& description) {
  auto* window = new QDialog(owner);
  // With WA_DeleteOnClose, the close that OK triggers also deletes the dialog, so nothing has to
  // hold it once show returns; ApplicationModal blocks input to every other window until then.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowModality(Qt::ApplicationModal);
  BuildWindow(window, PluginInfoWindowTable(), dpi_factor);
  // Binding comes after BuildWindow, because it looks up the controls that BuildWindow created.
  const auto controls = BindControls<PluginInfoHandles>(window, PluginInfoWindowTable().controls);
  // The icon is the style's generic file icon, made at the label's size.
  controls.icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(controls.icon->size()));
  controls.name->setText(name);
  // Only the '#' is replaced, so the prefix from the table stays in front of the value.
  controls.version->setText(controls.version->text().replace("#", version));
  controls.author->setText(controls.author->text().replace("#", author));
  controls.description->setPlainText(description);
  controls.description->setReadOnly(true);
  // OK is the default button, so Enter closes the dialog.
  controls.ok->setDefault(true);
  QObject::connect(controls.ok, &QPushButton::clicked, window, &QDialog::close);
  window->show();
}

}  // namespace kovra::manager
