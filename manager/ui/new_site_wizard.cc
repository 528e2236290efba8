#include "manager/ui/new_site_wizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "manager/ui/browse_for_folder.h"
#include "manager/ui/message_box.h"
#include "manager/ui/site_pictures.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr int kPageTop = 59;

struct InputPage {
  const char* page;
  const char* input;
  const char* title;
  const char* description;
};

// Steps 1 to 5.
constexpr InputPage kInputPages[] = {
    {"名称页", "站点名称", "键入站点名称", "站点名称方便您区别多个网站。"},
    {"域名页", "站点域名", "键入站点域名", "域名/主机头是网站的基本组成要素。"},
    {"目录页", "站点目录", "选择主目录", "网站主目录是您放置网站文件的目录。"},
    {"默认页面页", "默认页面", "默认页面", "请输入您网站的默认页面。"},
    {"插件页", "允许插件", "允许插件", "请选择该网站是否允许插件的执行。"},
};

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The tall picture on the left of the welcome and finish pages.
QPixmap SidePicture(QSize size) {
  QPixmap picture(size);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, size.height());
  gradient.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
  gradient.setColorAt(1, QColor(0x5b, 0x9b, 0xd5));
  painter.fillRect(picture.rect(), gradient);
  return picture;
}

}  // namespace

const WindowTable& NewSiteWizardTable() {
  static const WindowTable table{
      "AFX_KOVRA_NEWSITE_WIZARD",
      "新建网站向导",
      503,
      375,
      {
          {K::Picture, "欢迎页", "", 0, 0, 500, 303},
          {K::Picture, "欢迎图片", "欢迎页", 0, 0, 163, 302},
          {.kind = K::Label, .name = "欢迎标题", .parent = "欢迎页", .left = 180, .top = 20, .width = 300,
           .height = 48, .text = "欢迎使用新建网站向导", .font_size = 12},
          {K::Label, "欢迎说明", "欢迎页", 180, 85, 300, 48, "这个向导将会帮助你使用#创建一个新的网站。"},
          {K::Label, "欢迎继续", "欢迎页", 180, 270, 300, 16, "要继续，请单击下一步。"},

          {.kind = K::Picture, .name = "主框架", .parent = "", .left = 0, .top = 0, .width = 500, .height = 303,
           .visible = false},
          {K::Picture, "页眉", "主框架", 0, 0, 500, 58},
          {K::Label, "步骤标题", "页眉", 16, 9, 400, 18},
          {K::Label, "步骤说明", "页眉", 25, 30, 400, 16},
          {K::Picture, "页眉图片", "页眉", 437, 5, 48, 48},
          {K::Label, "页眉线", "主框架", 0, 57, 500, 2},

          {.kind = K::Picture, .name = "名称页", .parent = "主框架", .left = 10, .top = kPageTop, .width = 498,
           .height = 237, .visible = false},
          {K::Label, "名称提示", "名称页", 34, 30, 432, 16, "请输入站点的好记的备注名称。"},
          {K::Edit, "站点名称", "名称页", 34, 53, 432, 20},
          {K::Label, "名称说明", "名称页", 34, 90, 440, 100,
           "该名称方便您区别不同的网站。\r\n\r\n例如：我的个人网站、本机网站、WordPress站点"},

          {.kind = K::Picture, .name = "域名页", .parent = "主框架", .left = 0, .top = kPageTop, .width = 498,
           .height = 237, .visible = false},
          {K::Label, "域名提示", "域名页", 34, 30, 432, 16, "请输入新站点的域名（可以是IP）。"},
          {K::Edit, "站点域名", "域名页", 34, 53, 318, 20},
          {K::Label, "端口标签", "域名页", 360, 55, 48, 16, "端口："},
          {K::Edit, "站点端口", "域名页", 410, 53, 48, 19, "80"},
          {K::Label, "域名说明", "域名页", 34, 90, 440, 120,
           "您将可以通过以下方式来访问您的网站：\r\n\r\n例如：http://您的域名\r\n      http://您的域名:端口号 "
           "(端口号可稍后在设置中更改)\r\n      我们现已支持 SSL，可稍后安装证书并修改设置。"},

          {.kind = K::Picture, .name = "目录页", .parent = "主框架", .left = 436, .top = kPageTop, .width = 498,
           .height = 237, .visible = false},
          {K::Label, "目录提示", "目录页", 34, 30, 432, 16, "请选择网站的主目录。"},
          {K::Edit, "站点目录", "目录页", 34, 53, 352, 20},
          {K::Button, "浏览文件夹", "目录页", 394, 53, 88, 20, "浏览文件夹"},
          {K::Label, "目录说明", "目录页", 34, 90, 440, 130,
           "您可以将网站的文件放置于主目录中。（结尾不带“\\”,不支持驱动器根目录）\r\n\r\n例如：您设置的主目录为 "
           "D:\\wwwroot，域名为 127.0.0.1，端口号为 80，\r\n      在 wwwroot 中放置了 a.jpg，\r\n      就可以通过 "
           "http://127.0.0.1/a.jpg 来访问。"},

          {.kind = K::Picture, .name = "默认页面页", .parent = "主框架", .left = 430, .top = kPageTop,
           .width = 498, .height = 237, .visible = false},
          {K::Label, "默认页面提示", "默认页面页", 34, 30, 440, 16, "请输入默认页面。（多个默认页面使用“,”分割）"},
          {K::Edit, "默认页面", "默认页面页", 34, 53, 440, 20,
           "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm"},
          {K::Label, "默认页面说明", "默认页面页", 34, 90, 440, 140,
           "默认页面用于URL没有指定具体文件时自动代替具体文件。\r\n\r\n例如：默认文件的顺序为 "
           "index.php,index.html,index.htm\r\n      当您访问 http://127.0.0.1/ (无具体文件) 时，\r\n      "
           "实际访问的是 http://127.0.0.1/index.php。\r\n      如果 index.php 不存在，则按照顺序向后索引。"},

          {.kind = K::Picture, .name = "插件页", .parent = "主框架", .left = 423, .top = kPageTop, .width = 498,
           .height = 237, .visible = false},
          {K::Label, "插件提示", "插件页", 34, 30, 440, 16, "请选择是否允许该网站使用插件。"},
          {K::CheckBox, "允许插件", "插件页", 74, 69, 96, 16, "允许插件"},
          {K::Label, "插件说明", "插件页", 34, 100, 440, 40,
           "如果您的网站的某些文件需要使用插件处理（例如 PHP），请启用插件支持。"},

          {.kind = K::Picture, .name = "完成页", .parent = "", .left = 0, .top = 0, .width = 500, .height = 303,
           .visible = false},
          {K::Picture, "完成图片", "完成页", 0, 0, 163, 302},
          {.kind = K::Label, .name = "完成标题", .parent = "完成页", .left = 182, .top = 20, .width = 300,
           .height = 30, .text = "正在完成新建网站向导", .font_size = 12},
          {K::Label, "完成说明", "完成页", 182, 55, 300, 50,
           "恭喜您！您的网站即将创建成功。\r\n\r\n以下是您的网站配置信息总览："},
          {K::MultiLineEdit, "摘要", "完成页", 182, 109, 304, 136},
          {K::Label, "完成提示", "完成页", 182, 260, 300, 16, "要保存配置，请单击“完成(&F)”。"},

          {K::Label, "底部线", "", 0, 302, 500, 2},
          {.kind = K::Button, .name = "上一步", .parent = "", .left = 221, .top = 315, .width = 85, .height = 22,
           .text = "< 上一步(&B)", .visible = false, .enabled = false},
          {K::Button, "下一步", "", 311, 315, 85, 22, "下一步(&N) >"},
          {K::Button, "取消", "", 400, 315, 85, 22, "取消(&C)"},
      }};
  return table;
}

NewSiteWizard::NewSiteWizard(ManagerContext& context, QWidget* owner) : QDialog(owner), context_(context) {
  setModal(true);
  BuildWindow(this, NewSiteWizardTable(), context_.dpi_factor);
  // The wizard's working area is 498 x 350 at 96 dpi, a little less than its design frame.
  const QSize size(Scaled(498, context_.dpi_factor), Scaled(350, context_.dpi_factor));
  setFixedSize(size);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
  }

  // Texts of the tables keep their CR LF; labels break lines at LF alone.
  for (QLabel* label : findChildren<QLabel*>()) {
    label->setText(label->text().replace("\r\n", "\n"));
    label->setWordWrap(true);
  }
  auto* welcome = Control<QLabel>(this, "欢迎说明");
  welcome->setText(welcome->text().replace("#", "柯瓦网站服务器"));
  for (const char* name : {"欢迎标题", "完成标题", "步骤标题"}) {
    QFont font = Control<QLabel>(this, name)->font();
    font.setBold(true);
    Control<QLabel>(this, name)->setFont(font);
  }
  for (const char* name : {"页眉线", "底部线"}) Control<QLabel>(this, name)->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  for (const char* name : {"欢迎图片", "完成图片"}) {
    auto* picture = Control<QLabel>(this, name);
    picture->setPixmap(SidePicture(picture->size()));
  }
  for (const char* name : {"欢迎页", "完成页", "页眉"}) {
    auto* page = Control<QWidget>(this, name);
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Qt::white);
    page->setPalette(palette);
  }
  auto* header_picture = Control<QLabel>(this, "页眉图片");
  header_picture->setPixmap(SitePicture(header_picture->width(), false));
  // A static text shows "&F" as an underlined F, as the button it names does.
  auto* finish_hint = Control<QLabel>(this, "完成提示");
  finish_hint->setText(finish_hint->text().toHtmlEscaped().replace("(&amp;F)", "(<u>F</u>)"));
  Control<QPlainTextEdit>(this, "摘要")->setReadOnly(true);

  connect(Control<QPushButton>(this, "下一步"), &QPushButton::clicked, this, [this] { WizardForward(); });
  connect(Control<QPushButton>(this, "上一步"), &QPushButton::clicked, this, [this] { WizardBack(); });
  connect(Control<QPushButton>(this, "取消"), &QPushButton::clicked, this, [this] { CancelWizard(); });
  connect(Control<QPushButton>(this, "浏览文件夹"), &QPushButton::clicked, this, [this] { BrowseWizardFolder(); });
  Control<QPushButton>(this, "下一步")->setDefault(true);
  Control<QPushButton>(this, "下一步")->setFocus();
}

NewSiteFields NewSiteWizard::Fields() const {
  NewSiteFields fields;
  fields.name = Control<QLineEdit>(this, "站点名称")->text().toStdString();
  fields.host = Control<QLineEdit>(this, "站点域名")->text().toStdString();
  fields.port = Control<QLineEdit>(this, "站点端口")->text().toStdString();
  fields.folder = Control<QLineEdit>(this, "站点目录")->text().toStdString();
  fields.default_pages = Control<QLineEdit>(this, "默认页面")->text().toStdString();
  fields.allow_plugins = Control<QCheckBox>(this, "允许插件")->isChecked();
  return fields;
}

void NewSiteWizard::ShowInputPage(int target, bool move_focus) {
  Control<QWidget>(this, "欢迎页")->hide();
  auto* frame = Control<QWidget>(this, "主框架");
  frame->move(0, 0);
  frame->show();
  auto* back = Control<QPushButton>(this, "上一步");
  back->setEnabled(true);
  back->show();
  for (int step = 1; step <= 5; ++step) {
    auto* page = Control<QWidget>(this, kInputPages[step - 1].page);
    if (step == target) {
      page->move(0, Scaled(kPageTop, context_.dpi_factor));
      page->show();
    } else {
      page->hide();
    }
  }
  const InputPage& shown = kInputPages[target - 1];
  Control<QLabel>(this, "步骤标题")->setText(shown.title);
  Control<QLabel>(this, "步骤说明")->setText(shown.description);
  if (move_focus) Control<QWidget>(this, shown.input)->setFocus();
  step_ = target;
}

void NewSiteWizard::ShowFinishPage() {
  Control<QPlainTextEdit>(this, "摘要")->setPlainText(Text(BuildWizardSummary(Fields())).replace("\r\n", "\n"));
  Control<QWidget>(this, "欢迎页")->hide();
  auto* frame = Control<QWidget>(this, "主框架");
  frame->move(0, 0);
  frame->show();
  auto* back = Control<QPushButton>(this, "上一步");
  back->setEnabled(true);
  back->show();
  for (const InputPage& page : kInputPages) Control<QWidget>(this, page.page)->hide();
  Control<QWidget>(this, "完成页")->show();
  Control<QWidget>(this, "完成页")->raise();
  Control<QPushButton>(this, "下一步")->setText("完成(&F)");
  step_ = 6;
}

void NewSiteWizard::WizardForward() {
  if (step_ == 0) {
    ShowInputPage(1);
  } else if (step_ <= 4) {
    const std::string refusal = CheckWizardStep(step_, Fields());
    if (!refusal.empty()) {
      ShowMessage(Text(refusal), MB_ICONERROR, kWizardTitle, this);
      return;
    }
    ShowInputPage(step_ + 1);
  } else if (step_ == 5) {
    ShowFinishPage();
  } else {
    Finish();
  }
}

void NewSiteWizard::Finish() {
  const NewSiteResult result = CreateSiteFile(context_.program_folder.toStdString() + "/Hosts", Fields());
  if (!result.created) {
    ShowMessage(Text(result.text), MB_ICONERROR, kWizardTitle, this);
    return;
  }
  context_.RestartServiceAfterChange();
  ShowMessage(Text(result.text), MB_ICONINFORMATION, kWizardTitle, this);
  accept();
}

void NewSiteWizard::WizardBack() {
  if (step_ == 0) return;
  if (step_ == 1) {
    Control<QWidget>(this, "欢迎页")->show();
    Control<QWidget>(this, "主框架")->hide();
    auto* back = Control<QPushButton>(this, "上一步");
    back->setEnabled(false);
    back->hide();
    back->setDefault(false);
    Control<QPushButton>(this, "下一步")->setDefault(true);
    for (const InputPage& page : kInputPages) Control<QWidget>(this, page.page)->hide();
    Control<QLabel>(this, "步骤标题")->setText(kInputPages[0].title);
    Control<QLabel>(this, "步骤说明")->setText(kInputPages[0].description);
    Control<QWidget>(this, kInputPages[0].input)->setFocus();
    step_ = 0;
  } else if (step_ <= 5) {
    ShowInputPage(step_ - 1);
  } else {
    Control<QPushButton>(this, "下一步")->setText("下一步(&N) >");
    Control<QWidget>(this, "欢迎页")->hide();
    Control<QWidget>(this, "完成页")->hide();
    ShowInputPage(5, false);
  }
}

void NewSiteWizard::BrowseWizardFolder() {
  const QString folder = BrowseForFolder(this, "请选择一个目录作为网站的主目录。", context_.program_folder);
  if (!folder.isEmpty()) Control<QLineEdit>(this, "站点目录")->setText(folder);
}

void NewSiteWizard::CancelWizard() {
  if (ShowMessage("确定要取消向导吗？\r\n注意：您所做的更改不会被保存！", MB_YESNO | MB_ICONWARNING, kWizardTitle,
                  this) == IDYES) {
    QDialog::reject();
  }
}

void NewSiteWizard::reject() { CancelWizard(); }

void NewSiteWizard::closeEvent(QCloseEvent* event) {
  CancelWizard();
  event->ignore();
}

}  // namespace kovra::manager
