/*
 * Drives the certificates page. Load reads the certificate list from the settings file and fills
 * the list view, showing a placeholder row when no certificate is listed. It also keeps loaded_ in
 * the same order as the rows, which NameOf uses to map a row back to its stored name. Add,
 * DeleteSelected and ToggleDefault each write the settings file, then reload the list and restart
 * the service. When a write fails they report it, and Add and DeleteSelected also reload the list.
 * File dialogs and text prompts go through a replaceable CertificateDialogs, falling back to Qt's
 * dialogs when a member is empty.
 */
#include "manager/ui/certificates_page.h"

#include <QAction>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/ui/page_setup.h"
#include "manager/ui/mapping_editor_dialog.h"
#include "manager/ui/message_box.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

const char kPlaceholder[] = "无任何证书";
const char kManageTitle[] = "证书管理";
const char kAddTitle[] = "证书添加";

QString QtBrowseForFile(QWidget* owner, const QString& title, const QString& description, const QString& pattern) {
  // Qt reads the patterns from the last parentheses of a filter; the description is shown as it is.
  QString patterns = pattern;
  // Patterns come separated by ';', e.g. "*.crt;*.cer" becomes the filter "Cert 证书文件 (*.crt |
  // *.cer) (*.crt *.cer)", and HideNameFilterDetails keeps the appended parentheses out of sight.
  patterns.replace(';', ' ');
  return QFileDialog::getOpenFileName(owner, title, QString(), description + " (" + patterns + ")", nullptr,
                                      QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
}

QString QtAskText(QWidget* owner, const QString& title, const QString& prompt, bool password, bool* accepted) {
  return QInputDialog::getText(owner, title, prompt, password ? QLineEdit::Password : QLineEdit::Normal, QString(),
                               accepted);
}

CertificateDialogs& Dialogs() {
  // One process-wide set of dialogs, which SetCertificateDialogs replaces.
  static CertificateDialogs dialogs;
  return dialogs;
}

QString BrowseForFile(QWidget* owner, const QString& title, const QString& description, const QString& pattern) {
  const auto& browse = Dialogs().browse_for_file;
  // Each member falls back to Qt's dialog on its own when it is empty.
  return browse ? browse(owner, title, description, pattern) : QtBrowseForFile(owner, title, description, pattern);
}

QString AskText(QWidget* owner, const QString& title, const QString& prompt, bool password) {
  bool accepted = false;
  const auto& ask = Dialogs().ask_text;
  // A cancelled prompt yields "" whatever text the dialog returned.
  QString text = ask ? ask(owner, title, prompt, password, &accepted) : QtAskText(owner, title, prompt, password, &accepted);
  return accepted ? text : QString();
}

QString RefusalText(CertificateRefusal refusal, const QString& name) {
  switch (refusal) {
    case CertificateRefusal::kEmptyName:
      return "证书的友好名称不能为空！";
    case CertificateRefusal::kUnwritableName:
      return "证书的友好名称不能包含“,”“]”或换行。";
    case CertificateRefusal::kReservedName:
      return "证书的友好名称不能是 Settings、Handler 或 SSL：服务器的配置文件已经使用这些名称。";
    case CertificateRefusal::kAlreadyListed:
      return "已经存在同名的证书：" + name;
    case CertificateRefusal::kUnwritablePath:
      return "文件路径和私钥密码不能包含换行。";
    case CertificateRefusal::kNone:
      break;
  }
  // kNone has no message.
  return {};
}

}  // namespace

void SetCertificateDialogs(CertificateDialogs dialogs) { Dialogs() = std::move(dialogs); }

std::vector<ControlEntry> CertificatesPageControls() {
  // The five column widths and headings match the five texts that Load passes to AppendRow for
  // each certificate.
  return {
      {.kind = K::ListView, .name = "CertificateList", .parent = "", .left = 1, .top = 26, .width = 464,
       .height = 179, .widths = {130, 260, 260, 260, 120},
       .items = {"证书名称", "文件", "CA 证书文件", "私钥文件", "密码"}},
      {K::Button, "添加证书", "", 6, 209, 73, 24, "添加"},
      {K::Button, "删除证书", "", 81, 209, 73, 24, "删除"},
  };
}

void CertificatesPageHandles::Bind(ControlBinder& bind) {
  bind(list, "CertificateList");
  bind(add, "添加证书");
  bind(remove, "删除证书");
}

// No QObject parent: the main window owns the page controller, which goes before the widgets.
CertificatesPage::CertificatesPage(const PageSetup& setup)
    : QObject(),
      context_(setup.context),
      list_(setup.controls.certificates.list),
      menu_(setup.menus.certificates) {
  const CertificatesPageHandles& controls = setup.controls.certificates;
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &CertificatesPage::ShowMenu);
  connect(controls.add, &QPushButton::clicked, this, &CertificatesPage::Add);
  connect(controls.remove, &QPushButton::clicked, this, &CertificatesPage::DeleteSelected);
  connect(menu_.add, &QAction::triggered, this, &CertificatesPage::Add);
  connect(menu_.remove, &QAction::triggered, this, &CertificatesPage::DeleteSelected);
  QAction* default_item = menu_.make_default;
  default_item->setCheckable(true);
  // Triggering a checkable item flips its mark first; the operation decides by the mark it had.
  connect(default_item, &QAction::triggered, this, [this](bool checked) { ToggleDefault(!checked); });
}

void CertificatesPage::Load() {
  const CertificateList list = ReadCertificates(Path());
  list_->clear();
  loaded_.clear();
  // With nothing listed, one placeholder row with picture 0 is shown and loaded_ stays empty.
  // FirstRowIsPlaceholder recognises this row by its text.
  if (!list.listed_any) {
    AppendRow(list_, {kPlaceholder, "-", "-", "-", "-"}, 0);
    return;
  }
  if (list.default_name.empty()) {
    ShowMessage("尚未设置默认证书，这可能导致服务器无法正常启动。", MB_ICONWARNING, "警告");
  }
  // Each unusable certificate gets its own error box.
  for (const std::string& name : list.unusable) {
    ShowMessage("无法加载SSL证书.\r\n" + Text(name), MB_ICONERROR, "SSL Error");
  }
  bool default_loaded = false;
  for (const Certificate& certificate : list.certificates) {
    // Picture 0 marks the default row and 1 marks the others; ShowMenu reads this back to set the
    // menu item's check mark.
    const bool is_default = IsDefaultCertificate(list, certificate.name);
    default_loaded = default_loaded || is_default;
    AppendRow(list_,
              {Text(certificate.name), Text(certificate.file), Text(certificate.ca), Text(certificate.secret),
               Text(MaskedPassPhrase(certificate.key))},
              is_default ? 0 : 1);
    // loaded_ grows in row order, so row i maps to loaded_[i].
    loaded_.push_back(certificate);
  }
  // Shown when rows were added but none of them counted as the default.
  if (!loaded_.empty() && !default_loaded) ShowMessage("未设置默认SSL证书。", MB_ICONERROR, "SSL Error");
}

void CertificatesPage::Add() {
  QWidget* owner = context_.main_window;
  Certificate certificate;
  // Cancelling any of the three file dialogs ends the sequence with nothing written.
  certificate.file = Utf8(BrowseForFile(owner, "选择证书文件...", "Cert 证书文件 (*.crt | *.cer)", "*.crt;*.cer"));
  if (certificate.file.empty()) return;
  certificate.ca = Utf8(BrowseForFile(owner, "选择CA证书文件...", "CA Cert 证书文件 (*.crt | *.cer)", "*.crt;*.cer"));
  if (certificate.ca.empty()) return;
  certificate.secret = Utf8(BrowseForFile(owner, "选择证书私钥文件...", "证书私钥文件 (*.key)", "*.key"));
  if (certificate.secret.empty()) return;
  // A cancelled password prompt counts as no password. A cancelled name prompt gives an empty
  // name, which is left for CheckNewCertificate to judge.
  certificate.key = Utf8(AskText(owner, "私钥密码", "请输入与证书私钥匹配的密码。\r\n如果没有设置，可以留空。", true));
  const QString name = AskText(owner, "证书名称", "请输入证书的友好名称。", false);
  certificate.name = Utf8(name);

  const CertificateRefusal refusal = CheckNewCertificate(Path(), certificate);
  if (refusal != CertificateRefusal::kNone) {
    ShowMessage(RefusalText(refusal, name), MB_ICONERROR, "Error");
    return;
  }
  // On a write failure the list is reloaded to show what the file now holds.
  if (!AddCertificate(Path(), certificate).ok()) {
    ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kAddTitle);
    Load();
    return;
  }
  // The file is read again after the add to see whether any default exists yet.
  if (ReadCertificates(Path()).default_name.empty()) {
    const QString question =
        "您还没有设置默认证书。\r\n没有设置默认证书可能导致服务器无法启动。您想要将该证书设置为默认证书吗？";
    // The default is written only after a yes answer, and the error appears only if that write
    // fails.
    if (ShowMessage(question, MB_YESNO | MB_ICONWARNING, "证书向导") == IDYES &&
        !WriteDefaultCertificate(Path(), certificate.name).ok()) {
      ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kAddTitle);
    }
  }
  // Reload and restart also happen when the user declined the default or writing it failed.
  Load();
  context_.RestartServiceAfterChange();
  ShowMessage("新证书添加完成。", MB_ICONINFORMATION, kAddTitle);
}

bool CertificatesPage::FirstRowIsPlaceholder() const {
  const QTreeWidgetItem* first = list_->topLevelItem(0);
  return first != nullptr && first->text(0) == kPlaceholder;
}

std::string CertificatesPage::NameOf(const QTreeWidgetItem* row) const {
  // The const_cast only satisfies indexOfTopLevelItem's parameter type; the row is not changed.
  const int index = list_->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(row));
  const bool listed = index >= 0 && static_cast<size_t>(index) < loaded_.size();
  // A row outside loaded_, such as the placeholder, passes an empty stored name.
  return BytesOfBox(row->text(0), listed ? loaded_[index].name : std::string());
}

void CertificatesPage::DeleteSelected() {
  QTreeWidgetItem* row = SelectedRow(list_);
  if (row == nullptr) {
    ShowMessage("请选择一个证书再进行操作。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  // The placeholder row can be selected, so it is refused before any question is asked.
  if (FirstRowIsPlaceholder()) {
    ShowMessage("当前没有安装任何的证书。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  const QString name = row->text(0);
  const std::string stored_name = NameOf(row);
  QString question = "你确定要删除证书引用：" + name + " 吗？\r\n注意：证书本身不会被删除。";
  // Sites are looked up by the stored name, not the shown text.
  const std::vector<std::string> sites = SitesUsingCertificate(Utf8(context_.program_folder), stored_name);
  if (!sites.empty()) {
    QStringList names;
    for (const std::string& site : sites) names << Text(site);
    question += "\r\n以下网站正在使用该证书：" + names.join("、");
  }
  if (ShowMessage(question, MB_YESNO | MB_ICONWARNING, kManageTitle) != IDYES) return;
  // loaded_ is passed along so the delete can work from the certificates of the last load.
  switch (DeleteCertificateReference(Path(), stored_name, loaded_)) {
    case CertificateDeleteResult::kListEmpty:
      ShowMessage("出现了未知错误。", MB_ICONERROR, kManageTitle);
      return;
    case CertificateDeleteResult::kNotLoaded:
      ShowMessage("出现了未知错误。\r\n未找到该证书。", MB_ICONERROR, kManageTitle);
      return;
    case CertificateDeleteResult::kWriteFailed:
      ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kManageTitle);
      Load();
      return;
    case CertificateDeleteResult::kDeleted:
      break;
  }
  delete row;
  Load();
  context_.RestartServiceAfterChange();
  ShowMessage("已经删除该证书引用。", MB_ICONINFORMATION, kManageTitle);
}

// was_marked is the check mark before the click: true clears the default, false makes the selected
// row the default.
void CertificatesPage::ToggleDefault(bool was_marked) {
  QAction* item = menu_.make_default;
  item->setChecked(was_marked);  // the operation below sets the mark it leaves
  if (FirstRowIsPlaceholder()) {
    ShowMessage("当前没有安装任何的证书。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  if (was_marked) {
    // Clearing needs a default in the file; without one nothing is written.
    if (ReadCertificates(Path()).default_name.empty()) {
      ShowMessage("出现了未知错误。", MB_ICONERROR, kManageTitle);
      return;
    }
    // An empty name clears the default.
    if (!WriteDefaultCertificate(Path(), "").ok()) {
      ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kManageTitle);
      return;
    }
    item->setChecked(false);
    Load();
    context_.RestartServiceAfterChange();
    ShowMessage("已经取消该证书为默认证书。", MB_ICONINFORMATION, kManageTitle);
    return;
  }
  QTreeWidgetItem* row = SelectedRow(list_);
  if (row == nullptr) return;  // the item is hidden without a selection
  // The default is written under the stored name that NameOf maps the row to.
  if (!WriteDefaultCertificate(Path(), NameOf(row)).ok()) {
    ShowMessage("无法写入配置文件：" + context_.config_path, MB_ICONERROR, kManageTitle);
    return;
  }
  item->setChecked(true);
  Load();
  context_.RestartServiceAfterChange();
  ShowMessage("已经设置该证书为默认证书。", MB_ICONINFORMATION, kManageTitle);
}

void CertificatesPage::ShowMenu(const QPoint& position) {
  const QTreeWidgetItem* row = SelectedRow(list_);
  // Remove, make-default and every separator show only with a selected row, so without a selection
  // only the menu's other actions remain.
  menu_.remove->setVisible(row != nullptr);
  menu_.make_default->setVisible(row != nullptr);
  for (QAction* action : menu_.menu->actions()) {
    if (action->isSeparator()) action->setVisible(row != nullptr);
  }
  menu_.make_default->setChecked(row != nullptr && RowPicture(row) == 0);
  // customContextMenuRequested gives the position in the viewport's coordinates, so it is mapped
  // from the viewport.
  menu_.menu->popup(list_->viewport()->mapToGlobal(position));
}

// Creates the page for the main window, which owns it through the returned pointer.
std::unique_ptr<ManagerPage> CreateCertificatesPage(const PageSetup& setup) {
  return std::make_unique<CertificatesPage>(setup);
}

}  // namespace kovra::manager
