// Kovra_ISAPI, the plug-in named "ISAPI 扩展支持": hosts the extensions listed in Plugins/ISAPI.ini
// and answers each request of a mapped extension by calling one of them with an extension control
// block built on the request's host functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/isapi/isapi_extension.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::isapi {

// One loaded extension, kept for the worker's life (its module is never unloaded).
struct IsapiExtension {
  std::string name;         // the name from [ISAPI] Loaded
  std::string description;  // what GetExtensionVersion wrote, or ""
  std::string version;      // "major.minor"
  void* module = nullptr;
  PFN_GETEXTENSIONVERSION get_extension_version = nullptr;
  PFN_HTTPEXTENSIONPROC http_extension_proc = nullptr;
};

// One [Handlers] reg_ext item with a non-empty value.
struct IsapiHandlerMapping {
  std::string file_extension;  // as written; matched against the request's extension in small letters
  std::string extension_name;  // a name of Loaded, looked up exactly
};

// Filled once while the plug-in initialises, then only read (by many request threads, without a lock).
struct IsapiTables {
  std::vector<IsapiExtension> extensions;  // in the order of Loaded
  std::vector<IsapiHandlerMapping> mappings;  // in the order of reg_ext
};

// The tables of the loaded plug-in.
IsapiTables& PluginTables();

// Kovra_GetPluginDesc: "ISAPI 扩展支持", "1.4", the author and the description.
void GetIsapiPluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: the start-up pattern, then the extensions of <installation>/Plugins/ISAPI.ini
// into PluginTables(). 1 keeps the plug-in (also when no extension could be loaded), 0 refuses a
// host version below 4. Each failed extension is reported on the console and in error.log.
int32_t LoadIsapiExtensions(int32_t host_version, HostSupportFunctionProc host_support);

// The same for a given installation folder and tables. Relative extension paths are taken from the
// installation folder; the process's current directory is never changed.
int32_t LoadIsapiExtensions(const std::string& installation_folder, int32_t host_version,
                            HostSupportFunctionProc host_support, IsapiTables& tables);

// Kovra_PluginProc: answers the request with the extension mapped to the requested file's
// extension. Returns when HttpExtensionProc has returned; a pending request is ended later by the
// extension. The result means nothing.
int32_t RunIsapiRequest(PluginRequestBlock* block);
int32_t RunIsapiRequest(PluginRequestBlock* block, const IsapiTables& tables);

// The extension version as major and minor: the 32-bit value taken with its sign, divided by 65536
// (fraction dropped), and the rest. For values below 2^31 these are the high and low 16-bit words.
int32_t VersionHighWord(uint32_t version);
int32_t VersionLowWord(uint32_t version);

}  // namespace kovra::plugins::isapi
