/*
 * Starts the URL rewrite plug-in, runs its request hook and serves its information page.
 * InitRewritePlugin runs StartRewritePlugin once per process. That prints the banner, checks the
 * host version and loads the rules. On success the rule set goes into a global that the hook
 * reads, and the hook is registered wrapped in GuardedHook. For each request the hook fetches a
 * PathRecord pointer through a server variable and lets RewriteRequestPath change its file path.
 * The info page names the server software, sends headers with a matching length and omits the body
 * for HEAD.
 */
#include "plugins/rewrite/rewrite_plugin.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/rewrite/rewrite_request.h"

namespace kovra::plugins::rewrite {
namespace {

// The URL rewriter reads its server variables through 4096-byte buffers.
constexpr size_t kVariableBufferSize = 4096;
// The page is cut to this many bytes before its length goes into the header, so Content-Length
// always matches the body sent.
constexpr size_t kMaxInfoPageText = 1023;
// The leading slash lets the name be appended to the working directory; skipping it (+1) gives the
// relative "Plugins/Kovra_Rewrite.xml".
constexpr const char* kRulesFileName = "/Plugins/Kovra_Rewrite.xml";
constexpr const char* kInfoPageTemplate = "<h1>Kovra URL Rewrite Plugin</h1><br />You are running : ";
constexpr const char* kInfoPageHead = "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";

// Set once by the first InitRewritePlugin that accepts; read without a lock by the hook afterwards
// (the host raises no hook before Kovra_InitPlugin has returned). Lives for the process's life.
RewriteRuleSet* g_rules = nullptr;

// The console and the error log get the very same text.
void Announce(HostSupportFunctionProc host_support, const std::string& text) {
  PrintConsole(text);
  LogMessage(host_support, 0, 0, text);
}

// The zeroed buffer and strnlen capped at 4095 keep the result bounded even when the host fills
// all 4096 bytes without a terminator; a buffer left untouched gives "".
std::string VariableText(PluginRequestBlock* block, const char* name) {
  char buffer[kVariableBufferSize] = {};
  block->get_server_variable(block->server, block->conn_id, name, buffer);
  return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
}

PathRecord* FetchPathRecord(PluginRequestBlock* block) {
  char buffer[kVariableBufferSize] = {};
  // Any answer but 1 means the host gave no path record.
  if (block->get_server_variable(block->server, block->conn_id, "Kovra_PathStruct", buffer) != 1) return nullptr;
  PathRecord* path_record = nullptr;
  // The variable's bytes are a raw pointer value; memcpy reads it out of a char buffer that has no
  // pointer alignment.
  std::memcpy(&path_record, buffer, sizeof path_record);
  return path_record;
}

std::string DefaultRulesFile() {
  char directory[4096] = {};
  if (getcwd(directory, sizeof directory) == nullptr) return kRulesFileName + 1;
  return std::string(directory) + kRulesFileName;
}

}  // namespace

void GetRewritePluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kRewritePluginIdentity, name, version, author, description);
}

RewriteStart StartRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support,
                                const std::string& rules_file) {
  RewriteStart start;
  Announce(host_support, kRewritePluginIdentity.banner);
  // Versions 3 and below return start as built: result 0, rules null.
  if (host_version <= 3) {
    Announce(host_support, kRewritePluginIdentity.refusal_message);
    return start;
  }
  auto rules = std::make_unique<RewriteRuleSet>();
  // Rules load into a fresh set handed to start only on success, so a failed load leaves nothing
  // behind.
  const platform::StatusOr<std::vector<std::string>> messages = LoadRewriteRules(rules_file, *rules);
  if (!messages.ok()) {
    Announce(host_support, "Unable to load rewrite configuration: " + std::string(messages.status().what()) + "\n");
    return start;
  }
  for (const std::string& message : messages.value()) Announce(host_support, message);
  start.result = 1;
  start.rules = std::move(rules);
  return start;
}

int32_t InitRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  return InitRewritePlugin(host_version, host_support, DefaultRulesFile());
}

int32_t InitRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support,
                          const std::string& rules_file) {
  // A second load of the same shared object must not register the hook twice: a second run of the
  // rules over an already rewritten path could pick another file.
  static std::once_flag once;
  static int32_t result = 0;
  // Later calls skip the lambda and return the first call's result, whatever arguments they pass.
  std::call_once(once, [&] {
    RewriteStart start = StartRewritePlugin(host_version, host_support, rules_file);
    result = start.result;
    if (result != 1) return;
    // The global takes ownership for the rest of the process; nothing here frees it.
    g_rules = start.rules.release();
    // Registration follows setting g_rules, so the first hook call already finds the rules.
    host_support(0, 0, SUPPORT_REGISTER_HOOK, HOOK_REQUEST,
                 reinterpret_cast<const void*>(&GuardedHook<RewriteHook>), 0);
  });
  return result;
}

int32_t RewriteHook(PluginRequestBlock* block, int32_t event, uintptr_t, uintptr_t) {
  // Other events, a null block or no loaded rules leave the request unchanged.
  if (event != HOOK_REQUEST || block == nullptr || g_rules == nullptr) return HOOK_RESULT_CONTINUE;
  PathRecord* path_record = FetchPathRecord(block);
  if (path_record == nullptr) return HOOK_RESULT_CONTINUE;
  // Whether a rule applied is ignored; the hook always lets the request continue.
  RewriteRequestPath(*g_rules, VariableText(block, "HTTP_HOST"), *path_record);
  return HOOK_RESULT_CONTINUE;
}

int32_t RewriteInfoPage(PluginRequestBlock* block) {
  const std::string page =
      platform::CutUtf8Text(kInfoPageTemplate + VariableText(block, "SERVER_SOFTWARE"), kMaxInfoPageText);
  const std::string head = kInfoPageHead + std::to_string(page.size());
  // If the headers fail, the request is neither written nor ended here.
  if (SendHeaders(block->server_support, block->server, block->conn_id, head) == 0) return 1;
  // A HEAD request gets the headers, with the body's length, but no body.
  if (VariableText(block, "REQUEST_METHOD") != "HEAD") {
    WriteClient(block->write_client, block->server, block->conn_id, page.data(), static_cast<int32_t>(page.size()));
  }
  EndRequest(block->server_support, block->server, block->conn_id);
  return 1;
}

}  // namespace kovra::plugins::rewrite
