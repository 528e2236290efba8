/*
 * Implements the sites page. It wires the list, the three buttons and the shared menu actions to
 * add, edit, delete and refresh. rows_ holds one SiteListRow per top-level list item, in the same
 * order. Each action that can change the Hosts folder ends with LoadSiteList, which rebuilds both
 * the list and rows_ from disk. Edits and additions run as modal dialogs; a delete asks for
 * confirmation first, and a successful one restarts the service. SitesPageControls describes the
 * page's controls for the builder, and CreateSitesPage is the factory.
 */
#include "manager/ui/sites_page.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "manager/core/site_file.h"
#include "manager/core/site_list.h"
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/message_box.h"
#include "manager/ui/new_site_wizard.h"
#include "manager/ui/site_edit_window.h"
#include "manager/ui/site_pictures.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

QString Text(const std::string& text) { return ShownFileText(text); }

class SitesPage : public ManagerPage {
 public:
  // Every connection uses page_ as its context object, so Qt drops it when the page widget is
  // destroyed.
  explicit SitesPage(const PageSetup& setup)
      : context_(setup.context),
        page_(setup.page),
        menu_(setup.menus.sites),
        list_(setup.controls.sites.list) {
    const SitesPageHandles& controls = setup.controls.sites;
    // Without the custom policy, customContextMenuRequested is not emitted.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(list_, &QTreeWidget::customContextMenuRequested, page_,
                     [this](const QPoint& position) { ShowSiteListMenu(position); });
    QObject::connect(list_, &QTreeWidget::itemDoubleClicked, page_, [this] {
      // The guard stops a double-click with no selection from showing the "no site selected" box.
      if (!list_->selectedItems().isEmpty()) EditSelectedSite();
    });
    QObject::connect(controls.add, &QPushButton::clicked, page_, [this] { OpenNewSiteWizard(); });
    QObject::connect(controls.edit, &QPushButton::clicked, page_, [this] { EditSelectedSite(); });
    QObject::connect(controls.remove, &QPushButton::clicked, page_, [this] { DeleteVirtualHost(); });
    QObject::connect(menu_.new_site, &QAction::triggered, page_, [this] { OpenNewSiteWizard(); });
    QObject::connect(menu_.edit_site, &QAction::triggered, page_, [this] { EditSelectedSite(); });
    QObject::connect(menu_.delete_site, &QAction::triggered, page_, [this] { DeleteVirtualHost(); });
    QObject::connect(menu_.refresh, &QAction::triggered, page_, [this] { LoadSiteList(); });
  }

  void Fill() override { LoadSiteList(); }

 private:
  QString HostsFolder() const { return context_.program_folder + "/Hosts"; }

  // The list and rows_ are cleared together and refilled in the same loop, so item index and row
  // index stay aligned. Each load error gets its own box before any row is added.
  void LoadSiteList() {
    SiteListLoad load = LoadSiteRows(context_.program_folder.toStdString());
    list_->clear();
    rows_.clear();
    for (const std::string& error : load.errors) ShowMessage(Text(error), MB_ICONERROR, "Error", context_.main_window);
    for (SiteListRow& row : load.rows) {
      QStringList columns;
      for (const std::string& column : SiteRowColumns(row)) columns << Text(column);
      auto* item = new QTreeWidgetItem(list_, columns);
      // 3 marks a TLS site and 0 any other. The value is stored in kSitePictureRole for
      // SiteRowPicture.
      const int picture = row.use_ssl ? 3 : 0;
      item->setIcon(0, QIcon(SitePicture(16, picture == 3)));
      item->setData(0, kSitePictureRole, picture);
      // use_ssl is read above, before the row is moved out.
      rows_.push_back(std::move(row));
    }
  }

  // The selected row, or nullptr after the box that says why there is none.
  const SiteListRow* SelectedSite(const char* title) {
    // The returned pointer points into rows_ and becomes invalid at the next LoadSiteList. Callers
    // use it only before reloading.
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) {
      ShowMessage("请选择一个站点再进行操作。", MB_ICONINFORMATION, title, context_.main_window);
      return nullptr;
    }
    // A first row named kNoSitesRowName means there are no sites, so selecting it gets a box of
    // its own.
    if (list_->topLevelItemCount() > 0 && list_->topLevelItem(0)->text(0) == kNoSitesRowName) {
      ShowMessage("当前没有任何虚拟主机。", MB_ICONINFORMATION, title, context_.main_window);
      return nullptr;
    }
    const int index = list_->indexOfTopLevelItem(selected.first());
    // An index outside rows_ returns nullptr without a message.
    return index >= 0 && index < static_cast<int>(rows_.size()) ? &rows_[index] : nullptr;
  }

  void OpenNewSiteWizard() {
    // The list stays disabled while the wizard runs. The wizard is destroyed at the end of the
    // inner block, before the list is re-enabled and reloaded.
    list_->setEnabled(false);
    {
      NewSiteWizard wizard(context_, context_.main_window);
      wizard.exec();
    }
    list_->setEnabled(true);
    LoadSiteList();
  }

  void EditSelectedSite() {
    const SiteListRow* row = SelectedSite("虚拟主机管理");
    if (row == nullptr) return;
    {
      // The editor copies the row, so the pointer into rows_ is not needed once LoadSiteList below
      // replaces them.
      SiteEditWindow editor(context_, *row, context_.main_window);
      editor.exec();
    }
    LoadSiteList();
  }

  void DeleteVirtualHost() {
    const SiteListRow* row = SelectedSite("站点管理");
    if (row == nullptr) return;
    // Only a Yes answer goes on. Any other answer leaves both the file and the list untouched.
    if (ShowMessage("你确定要删除网站：" + Text(row->name) + " 吗？", MB_YESNO | MB_ICONWARNING, "站点管理",
                    context_.main_window) != IDYES) {
      return;
    }
    const SiteFileResult result = DeleteSiteFile(HostsFolder().toStdString(), row->file_name);
    if (!result.done) {
      // Nothing changed, so the service keeps running as it is.
      ShowMessage(Text(result.text), MB_ICONERROR, Text(result.title), context_.main_window);
    } else {
      // The item is removed at once. row is not used after this, since the list and rows_ are out
      // of step until the reload below.
      delete list_->selectedItems().first();
      context_.RestartServiceAfterChange();
      ShowMessage(Text(result.text), MB_ICONINFORMATION, Text(result.title), context_.main_window);
    }
    // The list is reloaded after a failure too.
    LoadSiteList();
  }

  void ShowSiteListMenu(const QPoint& position) {
    // Clicking outside any item shows no menu.
    if (list_->itemAt(position) == nullptr) return;
    QAction* add = menu_.new_site;
    QAction* edit = menu_.edit_site;
    QAction* remove = menu_.delete_site;
    // These actions are the same objects the menu bar triggers, and the state set here stays on
    // them after the menu closes. With no selection, only "new" is enabled; with a selection,
    // "new" is hidden and edit and delete are enabled.
    add->setEnabled(false);
    edit->setEnabled(false);
    remove->setEnabled(false);
    add->setVisible(true);
    if (list_->selectedItems().isEmpty()) {
      add->setEnabled(true);
    } else {
      add->setVisible(false);
      edit->setEnabled(true);
      remove->setEnabled(true);
    }
    // For a scroll area, the position arrives in viewport coordinates, so it is mapped from the
    // viewport.
    menu_.menu->popup(list_->viewport()->mapToGlobal(position));
  }

  ManagerContext& context_;
  QWidget* page_;
  const SiteMenu& menu_;
  QTreeWidget* list_;
  std::vector<SiteListRow> rows_;  // one per list row, in list order
};

}  // namespace

// An item with no data in the role gives 0, because QVariant::toInt returns 0 for an invalid
// variant.
int SiteRowPicture(const QTreeWidgetItem* item) { return item->data(0, kSitePictureRole).toInt(); }

std::vector<ControlEntry> SitesPageControls() {
  return {
      {.kind = K::ListView, .name = "站点列表", .parent = "", .left = 1, .top = 26, .width = 464, .height = 175,
       .widths = {100, 100, 45, 166, 160, 60, 100},
       .items = {"名称", "域名(主机头)", "端口", "站点目录", "默认文档", "允许插件", "绑定证书"}},
      {K::Button, "添加", "", 6, 209, 73, 24, "添加"},
      {K::Button, "编辑", "", 81, 209, 73, 24, "编辑"},
      {K::Button, "删除", "", 156, 209, 73, 24, "删除"},
  };
}

void SitesPageHandles::Bind(ControlBinder& bind) {
  bind(list, "站点列表");
  bind(add, "添加");
  bind(edit, "编辑");
  bind(remove, "删除");
}

std::unique_ptr<ManagerPage> CreateSitesPage(const PageSetup& setup) {
  return std::make_unique<SitesPage>(setup);
}

}  // namespace kovra::manager
