// The three exports of a plug-in, each a thin entry into the plug-in's own body. No C++ exception
// crosses the boundary: one that escapes a body makes the entry answer 0.
#pragma once

#include "server/plugin-interface/kovra_plugin.h"

// Defines Kovra_GetPluginDesc, Kovra_InitPlugin and Kovra_PluginProc in the including plug-in.
//   describe: void(const char**, const char**, const char**, const char**)
//   initialise: int32_t(int32_t host_version, HostSupportFunctionProc)
//   handle_request: int32_t(PluginRequestBlock*)
#define KOVRA_DEFINE_PLUGIN_EXPORTS(describe, initialise, handle_request)                                  \
  extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_GetPluginDesc(const char** name, const char** version,     \
                                                             const char** author, const char** description) { \
    describe(name, version, author, description);                                                         \
    return 1;                                                                                             \
  }                                                                                                       \
  extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_InitPlugin(int32_t host_version,                           \
                                                          HostSupportFunctionProc host_support) {         \
    try {                                                                                                 \
      return initialise(host_version, host_support);                                                      \
    } catch (...) {                                                                                       \
      return 0;                                                                                           \
    }                                                                                                     \
  }                                                                                                       \
  extern "C" KOVRA_PLUGIN_EXPORT int32_t Kovra_PluginProc(PluginRequestBlock* block) {                    \
    try {                                                                                                 \
      return handle_request(block);                                                                       \
    } catch (...) {                                                                                       \
      return 0;                                                                                           \
    }                                                                                                     \
  }
