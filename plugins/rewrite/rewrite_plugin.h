// Kovra_Rewrite, the plug-in named "URL Rewrite": a request hook that changes which file the server
// serves, by the rules of Plugins/Kovra_Rewrite.xml, and a small information page as its handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/rewrite/rewrite_rules.h"

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::rewrite {

// Kovra_GetPluginDesc: "URL Rewrite", "1.0.1", the author and the description.
void GetRewritePluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: announces the plug-in, refuses host versions of 3 or less, reads the rules file
// at <current directory>/Plugins/Kovra_Rewrite.xml and registers the request hook. 0 refuses the
// plug-in (old host, or a rules file that cannot be read or parsed). Runs once per process; later
// calls answer what the first one did and change nothing.
int32_t InitRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support);

// The same with the rules file named by the caller.
int32_t InitRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support,
                          const std::string& rules_file);

// The start of InitRewritePlugin without the hook registration: the start text, the version check and
// the rules (each message printed and logged). rules is null when result is 0.
struct RewriteStart {
  int32_t result = 0;
  std::unique_ptr<RewriteRuleSet> rules;
};
RewriteStart StartRewritePlugin(int32_t host_version, HostSupportFunctionProc host_support,
                                const std::string& rules_file);

// The HOOK_REQUEST procedure: rewrites the request's file path by the first matching rule. Always 1.
int32_t RewriteHook(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b);

// Kovra_PluginProc: a page naming the plug-in and the server software. Always 1.
int32_t RewriteInfoPage(PluginRequestBlock* block);

}  // namespace kovra::plugins::rewrite
