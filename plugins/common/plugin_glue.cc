/*
 * Holds the constant identity texts of each plug-in and turns the host's function pointers into
 * typed helpers for the announcement and version check, logging, server variables, site settings,
 * the variable set and the response calls. Each helper takes the host function, server handle and
 * connection id from its caller and keeps nothing between calls. Lengths handed to the host are
 * clamped to int32_t. HookFailed rethrows the active exception to learn its text, so it only works
 * inside a catch handler, as GuardedHook calls it.
 */
#include "plugins/common/plugin_glue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/file_contents.h"
#include "platform/text_rules.h"

namespace kovra::plugins {

namespace {

constexpr char kAuthor[] = "Zentor";  // the same in every plug-in

// The host takes int32_t lengths, so a longer view is cut to INT32_MAX bytes instead of wrapping
// to a negative length: 3,000,000,000 bytes are passed as 2,147,483,647.
int32_t ClampedLength(std::string_view text) {
  return static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

const PluginIdentity kFastCgiPluginIdentity = {
    "FastCGI", "1.4", kAuthor, "提供 FastCGI 协议的支持，并建立与后端应用程序的链接。",
    "Kovra FastCGI Plugin v1.4", "FastCGI: Not supported version."};

const PluginIdentity kProcessPoolPluginIdentity = {
    "FastCGI 进程池", "2.3", kAuthor,
    "本插件用于管理 FastCGI 进程以便 Web Server 连接。要使用 FastCGI，请选用 FastCGI 插件。",
    "Kovra FPM Plugin v2.3", "FastCGI 进程池: Not supported version."};

const PluginIdentity kCgiPluginIdentity = {
    "CGI", "2.3", kAuthor, "通用网关接口(CGI)的处理插件，用于支持使用CGI协议的应用程序。",
    "Kovra CGI Plugin v2.3", "CGI: Not supported version."};

const PluginIdentity kIsapiPluginIdentity = {
    "ISAPI 扩展支持", "1.4", kAuthor, "提供ISAPI扩展的支持。",
    "Kovra ISAPI Plugin v1.4", "ISAPI: Not supported version."};

// The URL rewriter's texts carry their own TAB and line feed; it prints and logs them as they are.
const PluginIdentity kRewritePluginIdentity = {
    "URL Rewrite", "1.0.1", kAuthor, "提供URL重写和伪静态的功能。",
    "\tKovra URL Rewrite Plugin v1.0.1\n", "Not supported version yet.\n"};

const PluginIdentity kStatusPluginIdentity = {
    "状态监视器", "1.0", kAuthor, "本插件可以获取并提供 Kovra 运行时的基本信息。", nullptr,
    nullptr};

void DescribePlugin(const PluginIdentity& identity, const char** name, const char** version,
                    const char** author, const char** description) {
  if (name != nullptr) *name = identity.name;
  if (version != nullptr) *version = identity.version;
  if (author != nullptr) *author = identity.author;
  if (description != nullptr) *description = identity.description;
}

void PrintConsole(std::string_view text) {
  // isatty returns 1 only for a terminal; for a pipe, a file or a closed descriptor nothing is
  // written.
  if (isatty(STDOUT_FILENO) != 1) return;
  platform::IgnoreFailure(platform::WriteAll(STDOUT_FILENO, text));  // a console line is a courtesy
}

void LogMessage(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                std::string_view message) {
  // A null support function or empty text sends nothing; otherwise the text goes without a
  // terminator, bounded by its clamped length.
  if (server_support == nullptr || message.empty()) return;
  server_support(server, conn_id, SUPPORT_LOG, 0, message.data(), ClampedLength(message));
}

void LogTextLines(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                  std::string_view text) {
  platform::ForEachLogLine(text, [&](std::string_view line) { LogMessage(server_support, server, conn_id, line); });
}

bool StartPlugin(const PluginIdentity& identity, int32_t host_version, HostSupportFunctionProc host_support) {
  if (identity.banner != nullptr) {
    PrintConsole(std::string("\t") + identity.banner + "\r\n");
    LogMessage(host_support, 0, 0, identity.banner);
  }
  // A null refusal_message skips the version check, so such an identity starts on any host; with a
  // message, a host_version of 3 against a required 4 reports it and returns false.
  if (identity.refusal_message != nullptr && host_version < kRequiredHostVersion) {
    ReportSetupMessage(host_support, identity.refusal_message);
    return false;
  }
  return true;
}

void ReportSetupMessage(HostSupportFunctionProc host_support, std::string_view message) {
  PrintConsole(std::string("\t\t").append(message).append("\r\n"));
  LogMessage(host_support, 0, 0, message);
}

std::string_view ReadServerVariable(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                    uintptr_t conn_id, const char* name, char* buffer) {
  if (get_server_variable == nullptr) return {};
  // Not cleared in full (2 KiB for each of some thirty variables of a request): the host writes a
  // NUL-terminated value or nothing, and the last byte bounds the length either way.
  buffer[0] = '\0';
  buffer[kServerVariableBufferSize - 1] = '\0';
  get_server_variable(server, conn_id, name, buffer);
  // strnlen stops at the first NUL or after 2047 bytes, so even a value that filled the buffer
  // gives a bounded view; the view is only valid while buffer is.
  return std::string_view(buffer, strnlen(buffer, kServerVariableBufferSize - 1));
}

std::string GetServerVariableText(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                  uintptr_t conn_id, const char* name) {
  char buffer[kServerVariableBufferSize];
  return std::string(ReadServerVariable(get_server_variable, server, conn_id, name, buffer));
}

bool GetVariableSet(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id, std::string& buffer,
                    size_t& set_size) {
  // Most requests' sets fit here, so one call does; a head with large cookies needs a second.
  constexpr size_t kFirstSize = 8192;
  set_size = 0;
  // Never shrinks: a buffer kept from an earlier request keeps its larger size, so that request's
  // growth is not repeated.
  if (buffer.size() < kFirstSize) buffer.resize(kFirstSize);
  // The set does not change while the request runs, so a second call fits; the third is a bound.
  for (int attempt = 0; attempt < 3 && server_support != nullptr; ++attempt) {
    const size_t room = std::min<size_t>(buffer.size(), std::numeric_limits<int32_t>::max());
    VariableSetQuery query = {buffer.data(), static_cast<int32_t>(room), 0};
    const int32_t answer =
        server_support(server, conn_id, SUPPORT_GET_VARIABLE_SET, reinterpret_cast<uintptr_t>(&query), nullptr, 0);
    // Success needs answer 1 and a reported size that is positive and no larger than what was
    // offered.
    if (answer == 1 && query.set_size > 0 && static_cast<size_t>(query.set_size) <= room) {
      set_size = static_cast<size_t>(query.set_size);
      return true;
    }
    // Grows only when the host answered 0 and reports a positive size beyond room: with room 8192
    // and set_size 12000 the buffer becomes 12000 and the host is asked again; any other answer
    // ends with false.
    if (answer != 0 || query.set_size <= 0 || static_cast<size_t>(query.set_size) <= room) break;
    buffer.resize(static_cast<size_t>(query.set_size));
  }
  return false;
}

std::string GetSiteSettingText(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                               const char* section, const char* key) {
  return ReadSiteSettingText(server_support, server, conn_id, section, key).value_or(std::string());
}

std::optional<std::string> ReadSiteSettingText(HostSupportFunctionProc server_support, uintptr_t server,
                                               uintptr_t conn_id, const char* section, const char* key) {
  if (server_support == nullptr) return std::nullopt;
  char buffer[kSiteSettingBufferSize] = {};
  SiteSettingQuery query = {section, key, buffer};
  if (server_support(server, conn_id, SUPPORT_GET_SITE_SETTING, reinterpret_cast<uintptr_t>(&query), nullptr, 0) ==
      0) {
    return std::nullopt;
  }
  // At most 259 bytes are taken, so a value that fills the buffer without a NUL loses its last
  // byte.
  return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
}

int32_t SendStatusText(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                       int32_t status, std::string_view text) {
  return server_support(server, conn_id, SUPPORT_SEND_STATUS, static_cast<uintptr_t>(status),
                        text.empty() ? nullptr : text.data(), ClampedLength(text));
}

int32_t SendHeaders(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                    std::string_view head) {
  return server_support(server, conn_id, SUPPORT_SEND_HEADERS, 0, head.data(), ClampedLength(head));
}

int32_t EndRequest(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id) {
  return server_support(server, conn_id, SUPPORT_END_REQUEST, 0, nullptr, 0);
}

void DropConnection(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id) {
  server_support(server, conn_id, SUPPORT_SEND_HEADERS, 0, nullptr, 0);
}

int32_t HookFailed(PluginRequestBlock* block, int32_t event) noexcept {
  const char* reason = "an exception of unknown type";
  try {
    // Rethrowing the exception being handled is the only way to read it here; an exception not
    // derived from std::exception keeps the generic reason.
    throw;
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  if (block != nullptr && block->server_support != nullptr) {
    // Formed without allocating: the failure may have been a failed allocation.
    char line[512];
    // snprintf writes at most 511 characters and returns the length it wanted, or a negative value
    // on error; a 600-character reason gives 615, clamped to 511.
    const int length = std::snprintf(line, sizeof line, "A hook failed: %s", reason);
    LogMessage(block->server_support, block->server, block->conn_id,
               std::string_view(line, std::clamp(length, 0, static_cast<int>(sizeof line) - 1)));
    // A 500 page and STOP come only for a request hook, and only when the block and its support
    // function exist.
    if (event == HOOK_REQUEST) {
      SendStatusText(block->server_support, block->server, block->conn_id, 500, {});
      return HOOK_RESULT_STOP;
    }
  }
  // Every other case, including a request hook without a block, asks for a disconnect; only the
  // close hook gets CONTINUE.
  return event == HOOK_CLOSE ? HOOK_RESULT_CONTINUE : HOOK_RESULT_DISCONNECT;
}

}  // namespace kovra::plugins
