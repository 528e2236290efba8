/*
 * Builds the new-site wizard's pages from control tables and runs what each page shows, reads and
 * checks. The table functions return each part's controls by name and parent. The Handles structs
 * look those names up once the window is built, and each page class keeps its handles. The header
 * part owns the main frame: every input page is placed in it, the input and finish pages show it,
 * and the welcome page hides it. All input pages share one class, set up by a WizardInputPageEntry
 * whose boxes map controls to NewSiteFields members and whose check decides whether the wizard may
 * go forward; the finish page writes the site file.
 */
#include "manager/ui/new_site_wizard_pages.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include "manager/ui/browse_for_folder.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/message_box.h"
#include "manager/ui/site_pictures.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

// Where the input pages stand in the main frame, under the header.
constexpr int kPageTop = 59;

// Converts with QString::fromStdString, which reads the bytes as UTF-8, so the Chinese refusal
// texts come through intact.
QString Text(const std::string& text) { return QString::fromStdString(text); }

// The tall picture on the left of the welcome and finish pages.
QPixmap SidePicture(QSize size) {
  QPixmap picture(size);
  QPainter painter(&picture);
  // Colour stop 0 is at y 0 and stop 1 at y = height, so the shade changes only from top to bottom
  // and the fill covers the whole pixmap.
  QLinearGradient gradient(0, 0, 0, size.height());
  gradient.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
  gradient.setColorAt(1, QColor(0x5b, 0x9b, 0xd5));
  painter.fillRect(picture.rect(), gradient);
  return picture;
}

void MakeBold(QLabel* label) {
  // Starts from the label's current font so that only the weight changes and the size set from the
  // table stays.
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
}

void PaintWhite(QWidget* area) {
  // Without autoFillBackground the palette's Window colour is not painted behind the widget, and
  // the white would not show.
  area->setAutoFillBackground(true);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, Qt::white);
  area->setPalette(palette);
}

// Turns the two-pixel-high label into a sunken horizontal rule.
void MakeLine(QLabel* line) { line->setFrameStyle(QFrame::HLine | QFrame::Sunken); }

}  // namespace

// The page picture covers the same 500 by 303 area as the main frame, and its picture, title and
// texts are its children placed in its own coordinates; the '#' in the description is filled in by
// the welcome page's constructor.
std::vector<ControlEntry> WizardWelcomeControls() {
  return {
      {K::Picture, "欢迎页", "", 0, 0, 500, 303},
      {K::Picture, "欢迎图片", "欢迎页", 0, 0, 163, 302},
      {.kind = K::Label, .name = "欢迎标题", .parent = "欢迎页", .left = 180, .top = 20, .width = 300, .height = 48,
       .text = "欢迎使用新建网站向导", .font_size = 12},
      {K::Label, "欢迎说明", "欢迎页", 180, 85, 300, 48, "这个向导将会帮助你使用#创建一个新的网站。"},
      {K::Label, "欢迎继续", "欢迎页", 180, 270, 300, 16, "要继续，请单击下一步。"},
  };
}

// The main frame starts hidden and holds the 58-high header strip and the two-pixel line at y 57;
// the input pages are added to it at y 59 (kPageTop), just under that line.
std::vector<ControlEntry> WizardHeaderControls() {
  return {
      {.kind = K::Picture, .name = "主框架", .parent = "", .left = 0, .top = 0, .width = 500, .height = 303,
       .visible = false},
      {K::Picture, "页眉", "主框架", 0, 0, 500, 58},
      {K::Label, "步骤标题", "页眉", 16, 9, 400, 18},
      {K::Label, "步骤说明", "页眉", 25, 30, 400, 16},
      {K::Picture, "页眉图片", "页眉", 437, 5, 48, 48},
      {K::Label, "页眉线", "主框架", 0, 57, 500, 2},
  };
}

// Built hidden and the same size as the main frame; the summary box stays empty until the page is
// shown.
std::vector<ControlEntry> WizardFinishControls() {
  return {
      {.kind = K::Picture, .name = "完成页", .parent = "", .left = 0, .top = 0, .width = 500, .height = 303,
       .visible = false},
      {K::Picture, "完成图片", "完成页", 0, 0, 163, 302},
      {.kind = K::Label, .name = "完成标题", .parent = "完成页", .left = 182, .top = 20, .width = 300, .height = 30,
       .text = "正在完成新建网站向导", .font_size = 12},
      {K::Label, "完成说明", "完成页", 182, 55, 300, 50,
       "恭喜您！您的网站即将创建成功。\r\n\r\n以下是您的网站配置信息总览："},
      {K::MultiLineEdit, "摘要", "完成页", 182, 109, 304, 136},
      {K::Label, "完成提示", "完成页", 182, 260, 300, 16, "要保存配置，请单击“完成(&F)”。"},
  };
}

// Parent "" puts these on the window itself, below the 302-high page area; the back button starts
// both hidden and disabled.
std::vector<ControlEntry> WizardButtonControls() {
  return {
      {K::Label, "底部线", "", 0, 302, 500, 2},
      {.kind = K::Button, .name = "上一步", .parent = "", .left = 221, .top = 315, .width = 85, .height = 22,
       .text = "< 上一步(&B)", .visible = false, .enabled = false},
      {K::Button, "下一步", "", 311, 315, 85, 22, "下一步(&N) >"},
      {K::Button, "取消", "", 400, 315, 85, 22, "取消(&C)"},
  };
}

void WizardWelcomeHandles::Bind(ControlBinder& bind) {
  bind(page, "欢迎页");
  bind(picture, "欢迎图片");
  bind(title, "欢迎标题");
  bind(text, "欢迎说明");
}

void WizardHeaderHandles::Bind(ControlBinder& bind) {
  bind(frame, "主框架");
  bind(header, "页眉");
  bind(title, "步骤标题");
  bind(description, "步骤说明");
  bind(picture, "页眉图片");
  bind(line, "页眉线");
}

// The pages stand apart in the table (each at its own left edge, as they were laid out); the one
// shown moves to the frame's left edge. Their controls' parent is filled in by WizardInputControls.
const std::vector<WizardInputPageEntry>& WizardInputPages() {
  // Built once on the first call and returned by reference, so each entry keeps its address for
  // the WizardInputPage that holds a reference to it. The page_left values (10, 0, 436, 430, 423)
  // matter only in the table, because Show moves each page to x 0. Only the folder page has a
  // browse button, and the plug-in page has no boxes, only its check box.
  static const std::vector<WizardInputPageEntry> pages = {
      {.page = "名称页", .page_left = 10, .title = "键入站点名称", .description = "站点名称方便您区别多个网站。",
       .prompt = {K::Label, "名称提示", "", 34, 30, 432, 16, "请输入站点的好记的备注名称。"},
       .inputs = {{K::Edit, "站点名称", "", 34, 53, 432, 20}},
       .explanation = {K::Label, "名称说明", "", 34, 90, 440, 100,
                       "该名称方便您区别不同的网站。\r\n\r\n例如：我的个人网站、本机网站、WordPress站点"},
       .boxes = {{"站点名称", &NewSiteFields::name}}, .check = CheckSiteName},
      {.page = "域名页", .page_left = 0, .title = "键入站点域名", .description = "域名/主机头是网站的基本组成要素。",
       .prompt = {K::Label, "域名提示", "", 34, 30, 432, 16, "请输入新站点的域名（可以是IP）。"},
       .inputs = {{K::Edit, "站点域名", "", 34, 53, 318, 20}, {K::Label, "端口标签", "", 360, 55, 48, 16, "端口："},
                  {K::Edit, "站点端口", "", 410, 53, 48, 19, "80"}},
       .explanation = {K::Label, "域名说明", "", 34, 90, 440, 120,
                       "您将可以通过以下方式来访问您的网站：\r\n\r\n例如：http://您的域名\r\n      http://您的域名:端口号 "
                       "(端口号可稍后在设置中更改)\r\n      我们现已支持 SSL，可稍后安装证书并修改设置。"},
       .boxes = {{"站点域名", &NewSiteFields::host}, {"站点端口", &NewSiteFields::port}}, .check = CheckSiteHost},
      {.page = "目录页", .page_left = 436, .title = "选择主目录", .description = "网站主目录是您放置网站文件的目录。",
       .prompt = {K::Label, "目录提示", "", 34, 30, 432, 16, "请选择网站的主目录。"},
       .inputs = {{K::Edit, "站点目录", "", 34, 53, 352, 20}, {K::Button, "浏览文件夹", "", 394, 53, 88, 20, "浏览文件夹"}},
       .explanation = {K::Label, "目录说明", "", 34, 90, 440, 130,
                       "您可以将网站的文件放置于主目录中。（结尾不带“\\”,不支持驱动器根目录）\r\n\r\n例如：您设置的主目录为 "
                       "D:\\wwwroot，域名为 127.0.0.1，端口号为 80，\r\n      在 wwwroot 中放置了 a.jpg，\r\n      就可以通过 "
                       "http://127.0.0.1/a.jpg 来访问。"},
       .boxes = {{"站点目录", &NewSiteFields::folder}}, .browse = "浏览文件夹", .check = CheckSiteFolder},
      {.page = "默认页面页", .page_left = 430, .title = "默认页面", .description = "请输入您网站的默认页面。",
       .prompt = {K::Label, "默认页面提示", "", 34, 30, 440, 16, "请输入默认页面。（多个默认页面使用“,”分割）"},
       .inputs = {{K::Edit, "默认页面", "", 34, 53, 440, 20,
                   "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm"}},
       .explanation = {K::Label, "默认页面说明", "", 34, 90, 440, 140,
                       "默认页面用于URL没有指定具体文件时自动代替具体文件。\r\n\r\n例如：默认文件的顺序为 "
                       "index.php,index.html,index.htm\r\n      当您访问 http://127.0.0.1/ (无具体文件) 时，\r\n      "
                       "实际访问的是 http://127.0.0.1/index.php。\r\n      如果 index.php 不存在，则按照顺序向后索引。"},
       .boxes = {{"默认页面", &NewSiteFields::default_pages}}, .check = CheckDefaultPages},
      {.page = "插件页", .page_left = 423, .title = "允许插件", .description = "请选择该网站是否允许插件的执行。",
       .prompt = {K::Label, "插件提示", "", 34, 30, 440, 16, "请选择是否允许该网站使用插件。"},
       .inputs = {{K::CheckBox, "允许插件", "", 74, 69, 96, 16, "允许插件"}},
       .explanation = {K::Label, "插件说明", "", 34, 100, 440, 40,
                       "如果您的网站的某些文件需要使用插件处理（例如 PHP），请启用插件支持。"},
       .check_box = "允许插件"},
  };
  return pages;
}

// Yields the page itself first: hidden, in the main frame at (page_left, kPageTop), 498 by 237.
// The prompt, the inputs and the explanation follow in that order, so the name page gives four
// entries: page, prompt, name edit and explanation.
std::vector<ControlEntry> WizardInputControls(const WizardInputPageEntry& entry) {
  std::vector<ControlEntry> controls = {{.kind = K::Picture, .name = entry.page, .parent = "主框架",
                                         .left = entry.page_left, .top = kPageTop, .width = 498, .height = 237,
                                         .visible = false}};
  controls.push_back(entry.prompt);
  controls.insert(controls.end(), entry.inputs.begin(), entry.inputs.end());
  controls.push_back(entry.explanation);
  // Index 0 is the page, whose parent stays the main frame; every later entry is reparented to the
  // page, so the empty parents written in the entries are never used.
  for (size_t i = 1; i < controls.size(); ++i) controls[i].parent = entry.page;
  return controls;
}

void WizardInputHandles::Bind(ControlBinder& bind) {
  // Needs entry set first, as the constructor does. boxes gets one null slot per box, bound in the
  // entry's order, so boxes[i] matches entry->boxes[i] in ReadFields.
  bind(page, entry->page);
  boxes.assign(entry->boxes.size(), nullptr);
  for (size_t i = 0; i < boxes.size(); ++i) bind(boxes[i], entry->boxes[i].control);
  // The check box and browse button are bound only when the entry names them; otherwise they stay
  // null, which FocusInput and the constructor test for.
  if (entry->check_box) bind(check_box, entry->check_box);
  if (entry->browse) bind(browse, entry->browse);
}

void WizardFinishHandles::Bind(ControlBinder& bind) {
  bind(page, "完成页");
  bind(picture, "完成图片");
  bind(title, "完成标题");
  bind(summary, "摘要");
  bind(hint, "完成提示");
}

void WizardButtonHandles::Bind(ControlBinder& bind) {
  bind(line, "底部线");
  bind(back, "上一步");
  bind(forward, "下一步");
  bind(cancel, "取消");
}

WizardHeader::WizardHeader(QWidget* wizard)
    : controls_(BindControls<WizardHeaderHandles>(wizard, WizardHeaderControls())) {
  // Bold step title, the line drawn as a rule, a white header strip, and the site picture made at
  // the picture label's width.
  MakeBold(controls_.title);
  MakeLine(controls_.line);
  PaintWhite(controls_.header);
  controls_.picture->setPixmap(SitePicture(controls_.picture->width(), false));
}

void WizardHeader::Show() {
  // Moved to the window's corner before showing, since the frame starts hidden and holds both the
  // header and the input pages.
  controls_.frame->move(0, 0);
  controls_.frame->show();
}

void WizardHeader::Hide() { controls_.frame->hide(); }

void WizardHeader::SetStep(const char* title, const char* description) {
  controls_.title->setText(title);
  controls_.description->setText(description);
}

WizardWelcomePage::WizardWelcomePage(QWidget* wizard, WizardHeader& header)
    : header_(header), controls_(BindControls<WizardWelcomeHandles>(wizard, WizardWelcomeControls())) {
  // Fills the description's '#' placeholder with a fixed name once, when the page is built.
  controls_.text->setText(controls_.text->text().replace("#", "柯瓦网站服务器"));
  MakeBold(controls_.title);
  // The side picture is made at the label's current size, so it fills the label exactly.
  controls_.picture->setPixmap(SidePicture(controls_.picture->size()));
  PaintWhite(controls_.page);
}

void WizardWelcomePage::Show(const NewSiteFields&, bool) {
  controls_.page->show();
  // The main frame covers the same area as the welcome page, so it is hidden here.
  header_.Hide();
}

void WizardWelcomePage::Hide() { controls_.page->hide(); }

WizardInputPage::WizardInputPage(QWidget* wizard, WizardHeader& header, double dpi_factor,
                                 const WizardInputPageEntry& entry, const QString& program_folder)
    : wizard_(wizard), header_(header), dpi_factor_(dpi_factor), entry_(entry), program_folder_(program_folder) {
  // Must come before Bind, which reads the control names through this pointer.
  controls_.entry = &entry;
  const std::vector<ControlEntry> part = WizardInputControls(entry);
  // part is only the list of names the binder looks up inside the wizard window; this page's
  // widgets must already exist there.
  ControlBinder bind(wizard, part);
  controls_.Bind(bind);
  // Only the folder page names a browse button. The connection's context is the wizard, so the
  // connection ends when the wizard widget is destroyed.
  if (controls_.browse) QObject::connect(controls_.browse, &QPushButton::clicked, wizard, [this] { ChooseFolder(); });
}

void WizardInputPage::Show(const NewSiteFields&, bool move_focus) {
  // The header is shown first, and with it the main frame that holds this page, since a child
  // stays hidden while its parent is hidden.
  header_.Show();
  // The pages stand apart in the table; the one shown moves to the frame's left edge.
  controls_.page->move(0, Scaled(kPageTop, dpi_factor_));
  controls_.page->show();
  // The header's texts come from this page's entry, so they change at each step.
  header_.SetStep(entry_.title, entry_.description);
  if (move_focus) FocusInput();
}

void WizardInputPage::Hide() { controls_.page->hide(); }

// Each box writes through its member pointer: on the domain page box 0 fills host and box 1 fills
// port, both as the typed text. Only a page with a check box touches allow_plugins.
void WizardInputPage::ReadFields(NewSiteFields& fields) const {
  for (size_t i = 0; i < controls_.boxes.size(); ++i)
    fields.*(entry_.boxes[i].field) = controls_.boxes[i]->text().toStdString();
  if (controls_.check_box) fields.allow_plugins = controls_.check_box->isChecked();
}

bool WizardInputPage::ValidatePage(const NewSiteFields& fields) {
  // A page with no check never refuses, and an empty refusal string also lets the operator go
  // forward.
  if (!entry_.check) return true;
  const std::string refusal = entry_.check(fields);
  if (refusal.empty()) return true;
  // The message box is owned by the wizard widget; returning false keeps the page and what was
  // typed.
  ShowMessage(Text(refusal), MB_ICONERROR, kWizardTitle, wizard_);
  return false;
}

void WizardInputPage::FocusInput() {
  // A page without boxes uses its check box. In the table every page has one or the other, so the
  // plug-in page focuses its check box.
  QWidget* input = controls_.boxes.empty() ? static_cast<QWidget*>(controls_.check_box) : controls_.boxes.front();
  input->setFocus();
}

void WizardInputPage::ChooseFolder() {
  const QString folder = BrowseForFolder(wizard_, "请选择一个目录作为网站的主目录。", program_folder_);
  // An empty result, such as a cancelled dialog, leaves the box as it was; otherwise the folder
  // goes into the first box, which is the folder edit.
  if (!folder.isEmpty()) controls_.boxes.front()->setText(folder);
}

WizardFinishPage::WizardFinishPage(QWidget* wizard, WizardHeader& header, ManagerContext& context)
    : wizard_(wizard),
      header_(header),
      context_(context),
      controls_(BindControls<WizardFinishHandles>(wizard, WizardFinishControls())) {
  // Styled like the welcome page: bold title, gradient side picture and white background.
  MakeBold(controls_.title);
  controls_.picture->setPixmap(SidePicture(controls_.picture->size()));
  PaintWhite(controls_.page);
  // A static text shows "&F" as an underlined F, as the button it names does.
  controls_.hint->setText(controls_.hint->text().toHtmlEscaped().replace("(&amp;F)", "(<u>F</u>)"));
  // Read-only because the summary is rebuilt from fields on each Show and is not read back.
  controls_.summary->setReadOnly(true);
}

void WizardFinishPage::Show(const NewSiteFields& fields, bool) {
  // The summary's \r\n line ends become \n before the text goes into the edit box.
  controls_.summary->setPlainText(Text(BuildWizardSummary(fields)).replace("\r\n", "\n"));
  header_.Show();
  controls_.page->show();
  // raise puts the finish page above its siblings, over the main frame that header_.Show has just
  // shown.
  controls_.page->raise();
}

void WizardFinishPage::Hide() { controls_.page->hide(); }

bool WizardFinishPage::ValidatePage(const NewSiteFields& fields) {
  // The site file is created under the program folder's Hosts folder.
  const platform::StatusOr<std::string> created =
      CreateSiteFile(context_.program_folder.toStdString() + "/Hosts", fields);
  // On failure the status's text is shown, and false keeps the wizard on this page.
  if (!created.ok()) {
    ShowMessage(Text(std::string(created.status().what())), MB_ICONERROR, kWizardTitle, wizard_);
    return false;
  }
  // The service restarts only after the file was written, and before the message that shows the
  // text CreateSiteFile returned.
  context_.RestartServiceAfterChange();
  ShowMessage(Text(created.value()), MB_ICONINFORMATION, kWizardTitle, wizard_);
  return true;
}

}  // namespace kovra::manager
