// The four host functions whose addresses every PluginRequestBlock carries.
#pragma once

#include <cstdint>

namespace kovra {

struct WorkerContext;

// Plug-ins call back with only a server handle, so the host functions keep the worker whose servers
// they accept. Called once before any plug-in is loaded.
void BindHostFunctions(WorkerContext& worker);

// No exception leaves them: a call that fails on one (a failed allocation) is logged and answers 0,
// as the call's other failures do.
int32_t HostGetServerVariable(uintptr_t server, uintptr_t conn_id, const char* name, char* buffer) noexcept;
int32_t HostReadClient(uintptr_t server, uintptr_t conn_id, void* buffer, int32_t wanted, int32_t* bytes_read) noexcept;
int32_t HostWriteClient(uintptr_t server, uintptr_t conn_id, const void* data, int32_t length) noexcept;
int32_t HostSupportFunction(uintptr_t server, uintptr_t conn_id, int32_t code, uintptr_t param, const void* data,
                            int32_t length) noexcept;

}  // namespace kovra
