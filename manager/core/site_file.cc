/*
 * Checks the site editor's fields and writes them as VirtualHost keys, or deletes a site file.
 * SaveSiteFile first calls CheckFields, which also picks the file name. Keys are written only when
 * that check passes. Either way, the returned SiteFileResult carries the message box's text and
 * title.
 */
#include "manager/core/site_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manager/core/site_rules.h"
#include "platform/ini_profile.h"

namespace kovra::manager {
namespace {

constexpr char kEditTitle[] = "编辑虚拟主机";
constexpr char kDeleteTitle[] = "站点管理";

// A refusal has written nothing, so done and wrote_something are both false; the title defaults to
// the editor's.
SiteFileResult Refusal(std::string text, std::string title = kEditTitle) {
  return SiteFileResult{false, false, std::move(text), std::move(title)};
}

// The first refusal of the fields, or an empty text when they may be written.
SiteFileResult CheckFields(const std::string& hosts_folder, const std::string& original_file_name,
                           const SiteEditFields& fields, std::string* file_name) {
  for (const std::string* text : {&fields.host, &fields.doc_root, &fields.default_pages, &fields.name, &fields.port}) {
    // Blanks, full-width ones included, do not count as filled in; the certificate is checked
    // separately below.
    if (TrimFormBlanks(*text).empty()) return Refusal("请填写完整所有信息！", "错误");
  }
  if (!IsUsableSiteName(fields.name)) return Refusal("网站名称不能包含“/”或换行符，也不能是“.”或“..”。");
  for (const std::string* text : {&fields.host, &fields.doc_root, &fields.default_pages, &fields.port}) {
    if (HasLineBreak(*text)) return Refusal("网站信息中不能包含换行符。");
  }
  if (!IsUsablePort(fields.port)) return Refusal("端口必须是 1 到 65535 之间的数字。");
  if (fields.use_ssl && fields.certificate.empty()) return Refusal("请选择该网站所绑定的证书。");
  // An unchanged name keeps the original file, so "Shop.INI" stays "Shop.INI". A renamed site gets
  // a new file, and this function leaves the original file in place.
  if (!original_file_name.empty() && SiteNameOfFile(original_file_name) == fields.name) {
    *file_name = original_file_name;
  } else {
    if (!FindSiteFile(hosts_folder, fields.name).empty()) return Refusal("该网站已经存在，请再确认一下。");
    *file_name = fields.name + ".ini";
  }
  // A result with done set and an empty text tells SaveSiteFile to go on writing.
  return SiteFileResult{true, false, "", ""};
}

}  // namespace

SiteFileResult SaveSiteFile(const std::string& hosts_folder, const std::string& original_file_name,
                            const SiteEditFields& fields) {
  std::string file_name;
  SiteFileResult checked = CheckFields(hosts_folder, original_file_name, fields, &file_name);
  if (!checked.done) return checked;

  const std::string path = hosts_folder + "/" + file_name;
  bool ok = true;
  int written = 0;
  auto write = [&](const char* key, const std::string& value) {
    // Keys go in a fixed order and a failure stops the rest, so the file never ends up with later
    // keys changed around an earlier one that was not.
    if (!ok) return;
    if (platform::WriteProfileString(path, kSiteSection, key, value).ok()) {
      ++written;
    } else {
      ok = false;
    }
  };
  write("host", fields.host);
  write("doc_root", fields.doc_root);
  write("default_pages", fields.default_pages);
  write("run_level", fields.allow_plugins ? "exec" : "static");
  write("port", fields.port);
  // With SSL off, an existing ssl_section key is not removed; only use_ssl turns to "0".
  if (fields.use_ssl) {
    write("ssl_section", fields.certificate);
    write("use_ssl", "1");
  } else {
    write("use_ssl", "0");
  }
  if (ok) return SiteFileResult{true, true, "成功地进行了编辑操作。", kEditTitle};
  // For example, if host through run_level succeed and port fails, written is 4 and
  // wrote_something is true.
  return SiteFileResult{false, written > 0,
                        "发生了未知错误。\r\n请确认输入的信息不包含 \\/:*?\"<>| 等非法字符或者是否有足够权限。",
                        kEditTitle};
}

SiteFileResult DeleteSiteFile(const std::string& hosts_folder, const std::string& file_name) {
  const std::string path = hosts_folder + "/" + file_name;
  // An empty file name would make path the folder itself, so it is refused before unlink and
  // reported as ENOENT.
  if (file_name.empty() || unlink(path.c_str()) != 0) {
    const int error = file_name.empty() ? ENOENT : errno;
    return SiteFileResult{false, false, "无法删除该网站：" + path + "\r\n" + std::strerror(error), kDeleteTitle};
  }
  return SiteFileResult{true, true, "已成功删除该网站。", kDeleteTitle};
}

}  // namespace kovra::manager
