// The outer shape every plug-in shares: its constant texts, the start-up pattern of Kovra_InitPlugin,
// and thin wrappers of the host functions whose addresses arrive in a PluginRequestBlock.
//
// Nothing here keeps state; every function may run on several threads at once. No function throws
// across the plug-in boundary: the export macro of plugin_exports.h catches what the bodies throw,
// and GuardedHook what a hook throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

// The constant texts of one plug-in, static and valid while its shared object is loaded.
struct PluginIdentity {
  const char* name;  // the handler key of the Handler mappings
  const char* version;
  const char* author;
  const char* description;
  const char* banner;           // nullptr: the plug-in announces nothing
  const char* refusal_message;  // nullptr: the plug-in accepts every host version
};

extern const PluginIdentity kFastCgiPluginIdentity;
extern const PluginIdentity kProcessPoolPluginIdentity;
extern const PluginIdentity kCgiPluginIdentity;
extern const PluginIdentity kIsapiPluginIdentity;
extern const PluginIdentity kRewritePluginIdentity;
extern const PluginIdentity kStatusPluginIdentity;

// The host interface version a plug-in needs; smaller versions are refused.
inline constexpr int32_t kRequiredHostVersion = HOST_INTERFACE_VERSION;

// Sizes of the buffers plug-ins hand to the host, which passes no size and stays within them.
inline constexpr size_t kServerVariableBufferSize = 2048;
inline constexpr size_t kSiteSettingBufferSize = 260;

// Points the four out-parameters at the identity's texts. Needs no initialisation.
void DescribePlugin(const PluginIdentity& identity, const char** name, const char** version,
                    const char** author, const char** description);

// Writes text to standard output when it is a terminal; the worker, which has none, shows nothing.
void PrintConsole(std::string_view text);

// Support code 1: one "[Plugin] " line of error.log. Empty text logs nothing.
void LogMessage(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                std::string_view message);

// Logs text one line per line: split at CR and LF, empty lines dropped.
void LogTextLines(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                  std::string_view text);

// The start-up pattern of the FastCGI client, the process pool, the CGI runner and the ISAPI host
// (the URL rewriter and the status monitor have their own): TAB, banner and CR LF to the console, the banner logged; a host version below
// kRequiredHostVersion refused with the refusal message printed (after two TABs) and logged. True when
// the plug-in may go on with its own set-up.
bool StartPlugin(const PluginIdentity& identity, int32_t host_version, HostSupportFunctionProc host_support);

// A message of a plug-in's own set-up: TAB, TAB, message, CR LF to the console, the message logged.
void ReportSetupMessage(HostSupportFunctionProc host_support, std::string_view message);

// The value of a server variable through a 2048-byte buffer. A name the host does not know, a value
// that is empty and a connection that has gone all give the empty text.
std::string GetServerVariableText(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                  uintptr_t conn_id, const char* name);

// The same value as a view into buffer, which has kServerVariableBufferSize bytes; no allocation.
std::string_view ReadServerVariable(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                    uintptr_t conn_id, const char* name, char* buffer);

// Support code 7: the request's whole variable set (layout: VariableSetQuery in kovra_plugin.h) into
// the first set_size bytes of buffer, its last NUL included; buffer is only ever grown (a buffer kept
// from an earlier request is reused as it is), and asked again larger when the set outgrows it.
// False, with set_size 0, when the connection has gone or the host gives no set.
bool GetVariableSet(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id, std::string& buffer,
                    size_t& set_size);

// Support code 3 with a 260-byte buffer: key of section in the request's site file; empty when missing.
std::string GetSiteSettingText(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                               const char* section, const char* key);
// The same, but nullopt when the host answers 0: it could not read the site file (and logged which
// and why), or the connection has gone.
std::optional<std::string> ReadSiteSettingText(HostSupportFunctionProc server_support, uintptr_t server,
                                               uintptr_t conn_id, const char* section, const char* key);

// Support code 2: the status page with text (a run of "<li>" items) inside; ends the request.
int32_t SendStatusText(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                       int32_t status, std::string_view text);

// Support code 4: the response head. 0 means the head was not sent and the host released the
// connection.
int32_t SendHeaders(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                    std::string_view head);

// Support code 5: the end of a request answered with a head and a body.
int32_t EndRequest(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id);

// Cuts the connection off. For a response whose head has gone out, so that a failure cannot be
// mistaken for a complete body. Uses the host's documented release of support code 4 without a head.
void DropConnection(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id);

// Inside a catch handler of a hook: logs what the hook threw and answers the hook's failure as the
// interface allows. A request hook ends its request with a 500 page (HOOK_RESULT_STOP); any other
// hook drops the connection (HOOK_RESULT_DISCONNECT), as an answer may be under way; the close
// hook's result counts for nothing.
int32_t HookFailed(PluginRequestBlock* block, int32_t event) noexcept;

// The hook the host is given to call in place of hook: nothing hook throws crosses the boundary.
template <PluginHookProc hook>
int32_t GuardedHook(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b) noexcept {
  try {
    return hook(block, event, a, b);
  } catch (...) {
    return HookFailed(block, event);
  }
}

// read_client: up to size bytes of the stored request body; 1 while bytes were read, 0 at the end.
inline int32_t ReadClient(HostReadClientProc read_client, uintptr_t server, uintptr_t conn_id, void* buffer,
                          int32_t size, int32_t* bytes_read) {
  return read_client(server, conn_id, buffer, size, bytes_read);
}

// write_client: raw response bytes; non-zero when accepted for sending.
inline int32_t WriteClient(HostWriteClientProc write_client, uintptr_t server, uintptr_t conn_id,
                           const void* data, int32_t length) {
  return write_client(server, conn_id, data, length);
}

// Support code 9, write_client for a thread that must not wait: 1 taken, 0 gone, WRITE_CLIENT_LATER
// when nothing was taken and notice will be called.
inline int32_t WriteClientOrNotify(HostSupportFunctionProc server_support, uintptr_t server, uintptr_t conn_id,
                                   const void* data, int32_t length, const WriteNotice& notice) {
  return server_support(server, conn_id, SUPPORT_WRITE_CLIENT_OR_NOTIFY, reinterpret_cast<uintptr_t>(&notice), data,
                        length);
}

}  // namespace kovra::plugins
