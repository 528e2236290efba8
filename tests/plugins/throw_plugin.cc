// A plug-in whose hooks and request procedure let exceptions out, for black-box tests of the host's
// side of the plug-in boundary (never shipped: a plug-in's own exports must catch what they throw).
// The request hook throws for paths with "/hook-throw", the body hook for a body piece holding
// "!throw!", and the request procedure always: at once, or after a head and part of a body when
// the query is "after-head".
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "server/plugin-interface/kovra_plugin.h"

namespace {

std::string_view UriOf(PluginRequestBlock* block) {
  PathRecord* record = nullptr;
  if (block->get_server_variable(block->server, block->conn_id, "Kovra_PathStruct", reinterpret_cast<char*>(&record)) != 1 ||
      record == nullptr || record->uri_path == nullptr) {
    return {};
  }
  return record->uri_path;
}

int32_t Hook(PluginRequestBlock* block, int32_t event, uintptr_t a, uintptr_t b) {
  if (event == HOOK_REQUEST && UriOf(block).find("/hook-throw") != std::string_view::npos) {
    throw std::runtime_error("request hook test failure");
  }
  if (event == HOOK_BODY &&
      std::string_view(reinterpret_cast<const char*>(a), b).find("!throw!") != std::string_view::npos) {
    throw std::runtime_error("body hook test failure");
  }
  return HOOK_RESULT_CONTINUE;
}

}  // namespace

extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_GetPluginDesc(const char** name, const char** version,
                                                           const char** author, const char** description) {
  *name = "ThrowPlugin";
  *version = "1.0";
  *author = "tests";
  *description = "throws across the boundary";
  return 1;
}

extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_InitPlugin(int32_t, HostSupportFunctionProc support) {
  support(0, 0, SUPPORT_REGISTER_HOOK, HOOK_REQUEST, reinterpret_cast<const void*>(&Hook), 0);
  support(0, 0, SUPPORT_REGISTER_HOOK, HOOK_BODY, reinterpret_cast<const void*>(&Hook), 0);
  return 1;
}

extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_PluginProc(PluginRequestBlock* b) {
  char query[2048] = "";
  b->get_server_variable(b->server, b->conn_id, "QUERY_STRING", query);
  if (std::strcmp(query, "after-head") == 0) {
    const char head[] = "Content-Length: 100\r\n\r\n";
    b->server_support(b->server, b->conn_id, SUPPORT_SEND_HEADERS, 0, head, sizeof head - 1);
    b->write_client(b->server, b->conn_id, "partial", 7);
  }
  throw std::runtime_error("request procedure test failure");
}
