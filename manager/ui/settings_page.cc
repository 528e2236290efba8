/*
 * Lays out the settings page and fills its boxes once from the settings read at start-up. On apply
 * it checks and writes them, then asks for a restart of a running service only and reports the
 * outcome in one box. filled_ is kept from Fill so that apply can write an untouched ServerAdmin
 * back in its original bytes. Three buttons open plug-ins' own files through OpenFileInEditor,
 * with the page as owner of the editor watch.
 */
#include "manager/ui/settings_page.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>

#include "manager/core/plugin_own_files.h"
#include "manager/core/settings_form.h"
#include "manager/core/version_identity.h"
#include "manager/ui/file_text_boxes.h"
#include "manager/ui/page_setup.h"
#include "manager/ui/message_box.h"
#include "manager/ui/private_file_editor.h"
#include "manager/ui/transparent_label.h"
#include "manager/ui/window_builder.h"
#include "platform/os_error.h"

namespace kovra::manager {
namespace {

using K = ControlKind;

constexpr char kProgramBoxTitle[] = "柯瓦网站服务器";
constexpr char kNothingSavedText[] = "设置未保存，请改正后再应用。";

// The QObject base supplies the connections' context, the event filter on the apply button and the
// owner of each editor watch.
class SettingsPage : public QObject, public ManagerPage {
 public:
  explicit SettingsPage(const PageSetup& setup) : context_(setup.context), controls_(setup.controls.settings) {
    connect(controls_.apply, &QPushButton::clicked, this, [this] { ApplySettings(); });
    controls_.apply->installEventFilter(this);
    // The buttons that open plug-ins' own files, inside the program folder.
    const std::pair<QPushButton*, const PluginOwnFile*> own_files[] = {
        {controls_.isapi, &kIsapiOwnFile},
        {controls_.fpm, &kFpmOwnFile},
        {controls_.url_rewrite, &kRewriteOwnFile},
    };
    for (const auto& [button, file] : own_files) {
      // file = file copies the pointer out of the structured binding, which a lambda cannot
      // capture by name before C++20.
      connect(button, &QPushButton::clicked, this, [this, file = file] { OpenPluginOwnFile(*file); });
    }
    for (QCheckBox* check : {controls_.directory_listing, controls_.write_access_log, controls_.enable_gzip}) {
      MakeControlTransparent(check);
    }
  }

  void Fill() override {
    QLabel* title = controls_.title;
    // The table's caption "# 全局设置。" gets the product name in place of #, and a later Fill finds no
    // # and leaves it unchanged.
    title->setText(title->text().replace("#", kServerProductName));
    // The settings the start read (they are not read again here).
    filled_ = SettingsFormFrom(context_.startup_settings);
    FillSettingsControls(filled_);
  }

 protected:
  // "应用" with the focus becomes the window's default button; the others lose that mark.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      // Every push button of the top-level window is scanned, including those on other pages. The
      // event is then passed on unchanged.
      for (QPushButton* button : controls_.apply->window()->findChildren<QPushButton*>()) {
        button->setDefault(button == watched);
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void FillSettingsControls(const SettingsForm& form) {
    controls_.connections->setText(QString::fromStdString(form.connections));
    controls_.write_access_log->setChecked(form.write_access_log);
    controls_.enable_gzip->setChecked(form.enable_gzip);
    controls_.directory_listing->setChecked(form.directory_listing);
    controls_.server_admin->setText(ShownFileText(form.server_admin));
    controls_.max_connections->setText(QString::fromStdString(form.max_connections));
    controls_.limit_post->setText(QString::fromStdString(form.limit_post));
  }

  SettingsForm FormFromControls() const {
    SettingsForm form;
    form.connections = controls_.connections->text().toStdString();
    form.max_connections = controls_.max_connections->text().toStdString();
    // A value of another code page that the operator left alone is written back as it was read.
    form.server_admin = BytesOfBox(controls_.server_admin->text(), filled_.server_admin);
    form.limit_post = controls_.limit_post->text().toStdString();
    form.write_access_log = controls_.write_access_log->isChecked();
    form.enable_gzip = controls_.enable_gzip->isChecked();
    form.directory_listing = controls_.directory_listing->isChecked();
    return form;
  }

  void ApplySettings() {
    SettingsForm form = FormFromControls();
    const SettingsCheck check = CheckSettingsForm(form);
    // Each warning gets its own box before the refusal is judged, so a refused form can show
    // several warnings followed by the not-saved box.
    for (const std::string& warning : check.warnings) {
      ShowMessage(QString::fromStdString(warning), MB_ICONWARNING, "警告");
    }
    // The boxes show what is saved: corrected values and plain decimals.
    controls_.connections->setText(QString::fromStdString(form.connections));
    controls_.max_connections->setText(QString::fromStdString(form.max_connections));
    controls_.limit_post->setText(QString::fromStdString(form.limit_post));
    // A refused form writes nothing and asks for no restart, although the boxes have already been
    // rewritten above.
    if (check.refused) {
      ShowMessage(kNothingSavedText, MB_ICONWARNING, "警告");
      return;
    }

    // The reason line is added only when the error number is non-zero and the system text for it
    // is not blank, so the box may show the path alone.
    if (const platform::Status written = WriteSettingsForm(context_.config_path.toStdString(), form); !written.ok()) {
      const int error = written.error_number();
      QString text = "无法保存设置：" + context_.config_path;
      const QString reason = QString::fromStdString(platform::OsErrorText(error)).trimmed();
      if (error != 0 && !reason.isEmpty()) text += "\r\n" + reason;
      ShowMessage(text, MB_ICONERROR, kProgramBoxTitle);
      return;
    }
    // Reached only after a successful write. With kRunningServiceOnly a service that is not
    // running is left alone, and the first case of TellRestartOutcome below says the settings take
    // effect at the next start.
    TellRestartOutcome(context_.RestartServiceAfterChange(RestartScope::kRunningServiceOnly));
  }

  // One box after the settings were saved: whether they took effect, and if not, why.
  static void TellRestartOutcome(const ServiceRestart& restart) {
    using Outcome = ServiceRestart::Outcome;
    switch (restart.outcome) {
      case Outcome::kRestarted:
        ShowMessage("最新设置已保存生效。", MB_ICONINFORMATION, kProgramBoxTitle);
        break;
      case Outcome::kNotRestarted:
        ShowMessage("最新设置已保存，将在服务下次启动时生效。", MB_ICONINFORMATION, kProgramBoxTitle);
        break;
      case Outcome::kStopFailed:
        ShowMessage("最新设置已保存，但服务未能停止，新设置尚未生效。" + ServiceFailureReasonLine(restart.failure),
                    MB_ICONWARNING, "停止失败");
        break;
      case Outcome::kStartFailed:
        ShowMessage("最新设置已保存，但服务未能启动。" + ServiceFailureReasonLine(restart.failure), MB_ICONERROR,
                    "启动失败");
        break;
      case Outcome::kNoRights:  // its warning said the settings were saved and the service wants a restart
        break;
    }
  }

  // Opens the file in the operator's editor, made first with a commented sample when missing.
  void OpenPluginOwnFile(const PluginOwnFile& file) {
    // The file sits in the Plugins folder under the program folder, and its name comes from the
    // PluginOwnFile entry as UTF-8.
    const QString folder = context_.program_folder + "/Plugins";
    const QString path = folder + "/" + QString::fromUtf8(file.name.data(), static_cast<qsizetype>(file.name.size()));
    bool created = false;
    // A preparation failure stops here with its reason, and no editor is tried.
    if (const platform::Status ready = PreparePluginOwnFile(folder.toStdString(), file, &created); !ready.ok()) {
      ShowMessage("无法打开文件：" + path + "\r\n" + QString::fromStdString(std::string(ready.what())), MB_ICONERROR,
                  kProgramBoxTitle);
      return;
    }
    // path is copied into the callback because the callback may run from the editor watch's timer
    // after this method has returned.
    OpenFileInEditor(path, this, [path] {
      ShowMessage("无法打开文件：" + path + "\r\n没有可以打开它的编辑程序。", MB_ICONERROR, kProgramBoxTitle);
    });
  }

  ManagerContext& context_;
  const SettingsPageHandles controls_;
  SettingsForm filled_;  // what the boxes were filled with, ServerAdmin as the file's bytes
};

}  // namespace

// Each name here is the key SettingsPageHandles::Bind looks the control up by.
std::vector<ControlEntry> SettingsPageControls() {
  return {
      {K::TransparentLabel, "标签1", "", 16, 34, 304, 16, "# 全局设置。"},
      {K::TransparentLabel, "最大连接标签", "", 16, 60, 64, 16, "最大连接"},
      {K::Edit, "MaxConn", "", 71, 59, 61, 20},
      {K::TransparentLabel, "并发连接标签", "", 178, 59, 62, 16, "并发连接"},
      {K::Edit, "Connections", "", 233, 59, 61, 20},
      {K::TransparentLabel, "管理员邮箱标签", "", 16, 105, 104, 16, "管理员邮箱信息: "},
      {K::Edit, "ServerAdmin", "", 110, 104, 203, 21},
      {K::TransparentLabel, "限制POST标签", "", 16, 152, 88, 16, "限制POST大小:"},
      {K::Edit, "LimitPOST", "", 101, 151, 66, 21},
      {K::TransparentLabel, "KB标签", "", 170, 152, 26, 16, "KB"},
      {K::CheckBox, "DirectoryListing", "", 205, 153, 85, 16, "目录列表"},
      {K::CheckBox, "WriteAccessLog", "", 288, 153, 80, 16, "记录访问"},
      {K::CheckBox, "EnableGZIP", "", 370, 153, 86, 16, "开启压缩"},
      {K::Button, "应用", "", 364, 50, 91, 32, "应用"},
      {K::Button, "szISAPI", "", 16, 192, 104, 24, "设置 ISAPI"},
      {K::Button, "szFPM", "", 128, 192, 112, 24, "FastCGI进程池"},
      {K::Button, "szURLRewrite", "", 248, 192, 104, 24, "URL重写规则"},
  };
}

void SettingsPageHandles::Bind(ControlBinder& bind) {
  bind(title, "标签1");
  bind(max_connections, "MaxConn");
  bind(connections, "Connections");
  bind(server_admin, "ServerAdmin");
  bind(limit_post, "LimitPOST");
  bind(directory_listing, "DirectoryListing");
  bind(write_access_log, "WriteAccessLog");
  bind(enable_gzip, "EnableGZIP");
  bind(apply, "应用");
  bind(isapi, "szISAPI");
  bind(fpm, "szFPM");
  bind(url_rewrite, "szURLRewrite");
}

std::unique_ptr<ManagerPage> CreateSettingsPage(const PageSetup& setup) {
  return std::make_unique<SettingsPage>(setup);
}

}  // namespace kovra::manager
