#include "manager/core/plugin_own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kovra::manager {
namespace {

platform::Status Refused(int error_number, const std::string& reason) {
  return platform::Status::Failed(error_number, reason);
}

// The system's own text for a failed call, without its line end.
std::string SystemReason(int error_number) {
  std::string text = platform::OsErrorText(error_number);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "系统错误代码 " + std::to_string(error_number) : text;
}

platform::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return platform::Status::FromErrno();
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

// Texts in the forms that the plug-ins read; every line a comment.
const PluginOwnFile kIsapiOwnFile{
    "ISAPI.ini",
    "; ISAPI 扩展：Loaded 列出扩展名称（以逗号分隔），每个名称一行给出其文件路径；\r\n"
    "; [Handlers] 的 reg_ext 列出文件扩展名，每个扩展名一行给出处理它的扩展名称。\r\n"
    "; 例如：\r\n"
    ";[ISAPI]\r\n"
    ";Loaded=hello\r\n"
    ";hello=Plugins/hello.so\r\n"
    ";[Handlers]\r\n"
    ";reg_ext=hi\r\n"
    ";hi=hello\r\n"};

const PluginOwnFile kFpmOwnFile{
    "Kovra_FPM.ini",
    "; FastCGI 进程池：applications 列出应用名称（以逗号分隔），每个应用一节：\r\n"
    "; process 程序路径，numberofprocess 进程数（默认 5），ip 与 port 监听地址（默认 127.0.0.1:9000）。\r\n"
    "; 例如：\r\n"
    ";[Kovra-FPM]\r\n"
    ";applications=php\r\n"
    ";[php]\r\n"
    ";process=/usr/bin/php-cgi\r\n"
    ";numberofprocess=5\r\n"
    ";ip=127.0.0.1\r\n"
    ";port=9001\r\n"};

// The rewriter refuses a file that is not well-formed XML, so the sample keeps an empty root.
const PluginOwnFile kRewriteOwnFile{
    "Kovra_Rewrite.xml",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Kovra_Rewrite>\r\n"
    "<!-- URL 重写规则，例如：\r\n"
    "  <http_host name=\"www.example.test:8080\">\r\n"
    "    <rewrite base=\"/\">\r\n"
    "      <rule cond=\"!{REQUEST_FILENAME}\">\r\n"
    "        <pattern>^/</pattern>\r\n"
    "        <result>/index.php</result>\r\n"
    "      </rule>\r\n"
    "    </rewrite>\r\n"
    "  </http_host>\r\n"
    "-->\r\n"
    "</Kovra_Rewrite>\r\n"};

platform::Status PreparePluginOwnFile(const std::string& plugins_folder, const PluginOwnFile& file, bool* created) {
  *created = false;
  const platform::UniqueFd folder(::open(plugins_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return Refused(error, "Plugins 不是文件夹。");
    return Refused(error, "无法打开文件夹 " + plugins_folder + "：" + SystemReason(error));
  }
  struct stat folder_status {};
  if (::fstat(folder.get(), &folder_status) != 0) return Refused(errno, SystemReason(errno));
  // Root's folder is trusted by every account; an account that may not write it is told so by the
  // creation's own failure below, not as if others could write it.
  const bool owner_trusted = folder_status.st_uid == ::geteuid() || folder_status.st_uid == 0;
  if (!owner_trusted || (folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(EPERM, "Plugins 文件夹可被其他账户写入，不在其中创建或打开文件。");
  }

  const std::string name(file.name);
  // A file made by someone else between the look and the creation is looked at again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat file_status {};
    if (::fstatat(folder.get(), name.c_str(), &file_status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(file_status.st_mode)) return Refused(EPERM, "它不是普通文件。");
      return {};
    }
    if (errno != ENOENT) return Refused(errno, SystemReason(errno));
    platform::UniqueFd made(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.valid()) {
      if (errno == EEXIST) continue;
      return Refused(errno, "无法创建文件：" + SystemReason(errno));
    }
    *created = true;
    platform::Status written = WriteAll(made.get(), file.sample);
    if (written.ok()) written = made.Close();
    if (!written.ok()) return Refused(written.error_number(), "无法写入文件：" + SystemReason(written.error_number()));
    return {};
  }
  return Refused(EEXIST, "它不是普通文件。");
}

}  // namespace kovra::manager
