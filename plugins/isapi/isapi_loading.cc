// Start-up of Kovra_ISAPI: Plugins/ISAPI.ini, the extension modules and the two tables.
#include <dlfcn.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/ini_profile.h"
#include "platform/process_paths.h"
#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/isapi/isapi_plugin.h"

namespace kovra::plugins::isapi {
namespace {

// The values of ISAPI.ini have no length limit.
constexpr size_t kUnboundedValue = std::numeric_limits<size_t>::max();

// Extensions get more room for their version record than it needs.
constexpr size_t kVersionBufferSize = 300;

std::string ReadConfigText(const std::string& path, const char* section, const std::string& key) {
  return platform::ReadProfileString(path, section, key, "", kUnboundedValue);
}

// A path without a leading "/" is taken from the installation folder, never from the current
// directory, so no extension is found elsewhere by chance.
std::string ExtensionModulePath(const std::string& installation_folder, const std::string& path) {
  if (path.front() == '/') return path;
  return installation_folder + "/" + path;
}

std::string VersionText(uint32_t version) {
  return std::to_string(VersionHighWord(version)) + "." + std::to_string(VersionLowWord(version));
}

// Loads one extension into tables, or reports why it was skipped.
void LoadExtension(const std::string& config_path, const std::string& installation_folder, const std::string& name,
                   HostSupportFunctionProc host_support, IsapiTables& tables) {
  const std::string failed = "ISAPI: Failed to load extension: " + name;
  const std::string path = ReadConfigText(config_path, "ISAPI", name);
  if (path.empty()) {
    ReportSetupMessage(host_support, failed);
    return;
  }
  void* module = dlopen(ExtensionModulePath(installation_folder, path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // The loader's own words name the file and what kept it out (missing, not readable, a library
    // it needs, a symbol it lacks).
    const char* reason = dlerror();
    ReportSetupMessage(host_support, reason != nullptr ? failed + " (" + reason + ")" : failed);
    return;
  }
  auto get_extension_version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(module, "GetExtensionVersion"));
  if (get_extension_version == nullptr) {
    dlclose(module);
    ReportSetupMessage(host_support, "ISAPI: Extension: " + name + " : Unable to locate GetExtensionVersion().");
    return;
  }
  auto http_extension_proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(module, "HttpExtensionProc"));
  if (http_extension_proc == nullptr) {
    dlclose(module);
    ReportSetupMessage(host_support, "ISAPI: Extension: " + name + " : Unable to locate HttpExtensionProc().");
    return;
  }
  auto buffer = std::make_unique<unsigned char[]>(kVersionBufferSize);  // zero-filled
  auto* version_info = reinterpret_cast<HSE_VERSION_INFO*>(buffer.get());
  if (get_extension_version(version_info) == 0) {
    // An extension that declines to start must not be handed requests it did not prepare for.
    dlclose(module);
    ReportSetupMessage(host_support, "ISAPI: Extension: " + name + " : GetExtensionVersion() failed.");
    return;
  }
  uint32_t version = 0;
  std::memcpy(&version, buffer.get(), sizeof version);
  const char* description = reinterpret_cast<const char*>(buffer.get() + sizeof version);
  tables.extensions.push_back(IsapiExtension{
      name, std::string(description, strnlen(description, HSE_MAX_EXT_DLL_NAME_LEN)), VersionText(version), module,
      get_extension_version, http_extension_proc});
}

}  // namespace

IsapiTables& PluginTables() {
  static IsapiTables* tables = new IsapiTables;  // lives as long as the loaded extensions
  return *tables;
}

void GetIsapiPluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kIsapiPluginIdentity, name, version, author, description);
}

int32_t VersionHighWord(uint32_t version) { return static_cast<int32_t>(version) / 65536; }

int32_t VersionLowWord(uint32_t version) {
  return static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(version)) -
                              int64_t{65536} * VersionHighWord(version));
}

int32_t LoadIsapiExtensions(int32_t host_version, HostSupportFunctionProc host_support) {
  return LoadIsapiExtensions(platform::ExecutableDirectory(), host_version, host_support, PluginTables());
}

int32_t LoadIsapiExtensions(const std::string& installation_folder, int32_t host_version,
                            HostSupportFunctionProc host_support, IsapiTables& tables) {
  if (!StartPlugin(kIsapiPluginIdentity, host_version, host_support)) return 0;
  const std::string config_path = installation_folder + "/Plugins/ISAPI.ini";

  const std::string loaded = ReadConfigText(config_path, "ISAPI", "Loaded");
  if (loaded.empty()) {
    ReportSetupMessage(host_support, "ISAPI: No extension loaded.");
    return 1;
  }
  for (const std::string& name : platform::SplitList(loaded)) {
    LoadExtension(config_path, installation_folder, name, host_support, tables);
  }

  for (const std::string& file_extension : platform::SplitList(ReadConfigText(config_path, "Handlers", "reg_ext"))) {
    std::string extension_name = ReadConfigText(config_path, "Handlers", file_extension);
    if (!extension_name.empty()) tables.mappings.push_back(IsapiHandlerMapping{file_extension, extension_name});
  }
  return 1;
}

}  // namespace kovra::plugins::isapi
