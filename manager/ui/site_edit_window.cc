/*
 * Builds the modal site editor from SiteEditWindowTable, fills it from a copy of one site-list row
 * and the certificate names in the settings file, and writes the edited values back with
 * SaveSiteFile. The constructor must build the window before binding the handles, and fill the
 * boxes before connecting the signals. ToggleSiteSsl ties the certificate list's enabled state and
 * selection to the SSL box. SaveVirtualHost collects the fields and calls BytesOfBox, so text the
 * operator left unchanged keeps its original bytes. Only after a successful save does it restart
 * the service and close the window; any failure leaves the dialog open.
 */
#include "manager/ui/site_edit_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "manager/core/site_certificate_choices.h"
#include "manager/core/site_file.h"
#include "manager/ui/browse_for_folder.h"
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/message_box.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

// Every file value shown in a box goes through ShownFileText. SaveVirtualHost turns the text back
// into bytes with BytesOfBox.
QString Text(const std::string& text) { return ShownFileText(text); }

}  // namespace

// The table is built once, on the first call, and is read both by BuildWindow and by BindControls.
// The names in SiteEditHandles::Bind must therefore match the names here. The certificate combo
// starts disabled; the constructor then enables it from the row.
const WindowTable& SiteEditWindowTable() {
  static const WindowTable table{
      "KOVRA_GUI_A_E_VHOST",
      "编辑网站...",
      415,
      239,
      {
          {K::Label, "网站名称标签", "", 21, 15, 80, 16, "网站名称："},
          {K::Edit, "网站名称", "", 103, 14, 286, 20},
          {K::Label, "绑定域名标签", "", 21, 41, 80, 16, "绑定域名："},
          {K::Edit, "绑定域名", "", 103, 39, 193, 20},
          {K::Label, "端口标签", "", 303, 41, 36, 16, "端口："},
          {K::Edit, "端口", "", 344, 39, 45, 20},
          {K::Label, "站点目录标签", "", 21, 67, 80, 16, "站点目录："},
          {K::Edit, "站点目录", "", 103, 64, 203, 20},
          {K::Button, "浏览文件夹", "", 309, 64, 80, 20, "浏览文件夹"},
          {K::Label, "默认文档标签", "", 21, 92, 131, 16, "默认文档：用 \",\" 分割"},
          {K::Edit, "默认文档", "", 152, 89, 237, 21},
          {K::Label, "启用SSL标签", "", 21, 121, 75, 16, "启用 SSL："},
          {K::CheckBox, "启用", "", 104, 121, 56, 15, "启用"},
          {.kind = K::ComboBox, .name = "绑定证书", .parent = "", .left = 167, .top = 116, .width = 223,
           .height = 20, .enabled = false},
          {K::Label, "插件标签", "", 21, 146, 80, 16, "插      件："},
          {K::CheckBox, "允许运行", "", 103, 147, 160, 15, "允许运行"},
          {K::Button, "保存", "", 223, 170, 80, 24, "保存(&S)"},
          {K::Button, "取消", "", 309, 170, 80, 24, "取消(&C)"},
      }};
  return table;
}

// Each name pairs a handle with the table entry of the same name, and the entry's kind should
// match the handle's type.
void SiteEditHandles::Bind(ControlBinder& bind) {
  bind(name, "网站名称");
  bind(host, "绑定域名");
  bind(port, "端口");
  bind(folder, "站点目录");
  bind(browse, "浏览文件夹");
  bind(default_pages, "默认文档");
  bind(use_ssl, "启用");
  bind(certificate, "绑定证书");
  bind(allow_plugins, "允许运行");
  bind(save, "保存");
  bind(cancel, "取消");
}

// Linear scan, first prefix match wins. For example, the text "ssl" would select "ssl_main" if
// that item comes before "ssl".
void SelectComboString(QComboBox* combo, const QString& text) {
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
      combo->setCurrentIndex(i);
      return;
    }
  }
  // When nothing matches, the index becomes -1. SaveVirtualHost then leaves fields.certificate at
  // its default.
  combo->setCurrentIndex(-1);
}

SiteEditWindow::SiteEditWindow(ManagerContext& context, const SiteListRow& row, QWidget* owner)
    : QDialog(owner), context_(context), row_(row) {
  setModal(true);
  // Scales the table's coordinates by the context's dpi factor.
  BuildWindow(this, SiteEditWindowTable(), context_.dpi_factor);
  // Binding only works after BuildWindow, because the table's controls must already exist as
  // children of this dialog.
  controls_ = BindControls<SiteEditHandles>(this, SiteEditWindowTable().controls);

  controls_.name->setText(Text(row_.name));
  controls_.host->setText(Text(row_.host));
  controls_.port->setText(QString::number(row_.port));
  controls_.folder->setText(Text(row_.doc_root));
  controls_.default_pages->setText(Text(row_.default_pages));
  controls_.use_ssl->setChecked(row_.use_ssl);
  // The toggled handler is connected below, after setChecked, so it does not run for this first
  // state; this line sets the list's enabled state by hand instead.
  controls_.certificate->setEnabled(row_.use_ssl);
  controls_.allow_plugins->setChecked(row_.allow_plugins);
  int position = 0;
  certificate_names_ = LoadCertificateChoices(context_.config_path.toStdString());
  // Combo items are added only here, in the same order as certificate_names_, so combo index i
  // matches certificate_names_[i]. The item data is the 1-based position.
  for (const std::string& name : certificate_names_) controls_.certificate->addItem(Text(name), ++position);
  // The row's section is selected even when SSL is off, so the disabled list still shows it.
  SelectComboString(controls_.certificate, Text(row_.ssl_section));

  // However the box changes (mouse, keyboard, accessibility), the list follows it.
  connect(controls_.use_ssl, &QCheckBox::toggled, this, [this] { ToggleSiteSsl(); });
  connect(controls_.browse, &QPushButton::clicked, this, [this] { BrowseSiteFolder(); });
  connect(controls_.save, &QPushButton::clicked, this, [this] { SaveVirtualHost(); });
  connect(controls_.cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Turning SSL on again re-selects the row's saved section. This drops any other choice made before
// SSL was turned off.
void SiteEditWindow::ToggleSiteSsl() {
  if (controls_.use_ssl->isChecked()) {
    controls_.certificate->setEnabled(true);
    SelectComboString(controls_.certificate, Text(row_.ssl_section));
  } else {
    controls_.certificate->setEnabled(false);
  }
}

void SiteEditWindow::BrowseSiteFolder() {
  const QString folder = BrowseForFolder(this, "请选择一个目录作为网站的主目录。", context_.program_folder);
  // An empty result leaves the folder box as it was.
  if (!folder.isEmpty()) controls_.folder->setText(folder);
}

void SiteEditWindow::SaveVirtualHost() {
  SiteEditFields fields;
  // Values of another code page that the operator left alone keep their bytes (a folder's name
  // among them).
  fields.name = BytesOfBox(controls_.name->text(), row_.name);
  fields.host = BytesOfBox(controls_.host->text(), row_.host);
  // The port goes over as the box's text, converted to UTF-8. It has no original bytes to keep.
  fields.port = controls_.port->text().toStdString();
  fields.doc_root = BytesOfBox(controls_.folder->text(), row_.doc_root);
  fields.default_pages = BytesOfBox(controls_.default_pages->text(), row_.default_pages);
  fields.allow_plugins = controls_.allow_plugins->isChecked();
  fields.use_ssl = controls_.use_ssl->isChecked();
  const QComboBox* certificates = controls_.certificate;
  const int chosen = certificates->currentIndex();
  // With 3 names and index 1 chosen, certificate_names_[1] is passed as the original. An unchanged
  // entry therefore keeps the bytes of the settings file. An index outside the names falls back to
  // an empty original.
  if (chosen >= 0) {
    const bool listed = static_cast<size_t>(chosen) < certificate_names_.size();
    fields.certificate = BytesOfBox(certificates->currentText(), listed ? certificate_names_[chosen] : std::string());
  }

  // Site files live in the Hosts folder under the program folder, and the row's file_name selects
  // which one is written.
  const SiteFileResult result =
      SaveSiteFile(context_.program_folder.toStdString() + "/Hosts", row_.file_name, fields);
  if (!result.done) {
    // Refusals and failed writes alike keep the window open with what was typed.
    ShowMessage(Text(result.text), MB_ICONERROR, Text(result.title), this);
    return;
  }
  // The restart happens only after a successful write, and before the information box.
  context_.RestartServiceAfterChange();
  ShowMessage(Text(result.text), MB_ICONINFORMATION, Text(result.title), this);
  accept();
}

}  // namespace kovra::manager
