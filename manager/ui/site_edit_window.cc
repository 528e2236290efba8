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

QString Text(const std::string& text) { return ShownFileText(text); }

}  // namespace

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

void SelectComboString(QComboBox* combo, const QString& text) {
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
      combo->setCurrentIndex(i);
      return;
    }
  }
  combo->setCurrentIndex(-1);
}

SiteEditWindow::SiteEditWindow(ManagerContext& context, const SiteListRow& row, QWidget* owner)
    : QDialog(owner), context_(context), row_(row) {
  setModal(true);
  BuildWindow(this, SiteEditWindowTable(), context_.dpi_factor);

  Control<QLineEdit>(this, "网站名称")->setText(Text(row_.name));
  Control<QLineEdit>(this, "绑定域名")->setText(Text(row_.host));
  Control<QLineEdit>(this, "端口")->setText(QString::number(row_.port));
  Control<QLineEdit>(this, "站点目录")->setText(Text(row_.doc_root));
  Control<QLineEdit>(this, "默认文档")->setText(Text(row_.default_pages));
  auto* ssl = Control<QCheckBox>(this, "启用");
  auto* certificates = Control<QComboBox>(this, "绑定证书");
  ssl->setChecked(row_.use_ssl);
  certificates->setEnabled(row_.use_ssl);
  Control<QCheckBox>(this, "允许运行")->setChecked(row_.allow_plugins);
  int position = 0;
  certificate_names_ = LoadCertificateChoices(context_.config_path.toStdString());
  for (const std::string& name : certificate_names_) certificates->addItem(Text(name), ++position);
  SelectComboString(certificates, Text(row_.ssl_section));

  connect(ssl, &QCheckBox::clicked, this, [this] { ToggleSiteSsl(); });
  connect(Control<QPushButton>(this, "浏览文件夹"), &QPushButton::clicked, this, [this] { BrowseSiteFolder(); });
  connect(Control<QPushButton>(this, "保存"), &QPushButton::clicked, this, [this] { SaveVirtualHost(); });
  connect(Control<QPushButton>(this, "取消"), &QPushButton::clicked, this, [this] { reject(); });
}

void SiteEditWindow::ToggleSiteSsl() {
  auto* certificates = Control<QComboBox>(this, "绑定证书");
  if (Control<QCheckBox>(this, "启用")->isChecked()) {
    certificates->setEnabled(true);
    SelectComboString(certificates, Text(row_.ssl_section));
  } else {
    certificates->setEnabled(false);
  }
}

void SiteEditWindow::BrowseSiteFolder() {
  const QString folder = BrowseForFolder(this, "请选择一个目录作为网站的主目录。", context_.program_folder);
  if (!folder.isEmpty()) Control<QLineEdit>(this, "站点目录")->setText(folder);
}

void SiteEditWindow::SaveVirtualHost() {
  SiteEditFields fields;
  // Values of another code page that the operator left alone keep their bytes (a folder's name
  // among them).
  fields.name = BytesOfBox(Control<QLineEdit>(this, "网站名称")->text(), row_.name);
  fields.host = BytesOfBox(Control<QLineEdit>(this, "绑定域名")->text(), row_.host);
  fields.port = Control<QLineEdit>(this, "端口")->text().toStdString();
  fields.doc_root = BytesOfBox(Control<QLineEdit>(this, "站点目录")->text(), row_.doc_root);
  fields.default_pages = BytesOfBox(Control<QLineEdit>(this, "默认文档")->text(), row_.default_pages);
  fields.allow_plugins = Control<QCheckBox>(this, "允许运行")->isChecked();
  fields.use_ssl = Control<QCheckBox>(this, "启用")->isChecked();
  auto* certificates = Control<QComboBox>(this, "绑定证书");
  const int chosen = certificates->currentIndex();
  if (chosen >= 0) {
    const bool listed = static_cast<size_t>(chosen) < certificate_names_.size();
    fields.certificate = BytesOfBox(certificates->currentText(), listed ? certificate_names_[chosen] : std::string());
  }

  const SiteFileResult result =
      SaveSiteFile(context_.program_folder.toStdString() + "/Hosts", row_.file_name, fields);
  if (!result.done) {
    // Refusals and failed writes alike keep the window open with what was typed.
    ShowMessage(Text(result.text), MB_ICONERROR, Text(result.title), this);
    return;
  }
  context_.RestartServiceAfterChange();
  ShowMessage(Text(result.text), MB_ICONINFORMATION, Text(result.title), this);
  accept();
}

}  // namespace kovra::manager
