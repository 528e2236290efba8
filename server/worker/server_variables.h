// The server variables plug-ins read: one value by name (get_server_variable) or the request's whole
// set at once (support code 7). Both come from the same getters, so a variable has the same value
// either way; only the by-name call cuts it to the caller's buffer.
//
// The connection-bound functions read the request's head and path record, which FinishRequest and the
// close event release: the caller holds the connection's lock. The head itself is immutable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

struct ConnectionContext;
struct ServerEntry;
struct WorkerContext;

// The variables answered from the server alone (SERVER_PORT, HTTPS, GATEWAY_INTERFACE, SERVER_ADMIN).
// entry: the server's entry, or nullptr for a handle that names none of the worker's servers. False
// when name is not one of them.
bool LookupServerVariable(std::string_view name, const ServerEntry* entry, const WorkerContext* worker,
                          std::string& value);

// A connection-bound variable of the request on context, whole. False (value empty) for a name the
// host does not know and an "HTTP_" name that matches no header.
bool LookupRequestVariable(const ConnectionContext& context, std::string_view name, std::string& value);

// The request's whole variable set in the layout of VariableSetQuery (kovra_plugin.h): written to
// buffer when it fits in size bytes (otherwise what the bytes hold is unspecified); the result is the
// size the set takes, its last NUL included. One pass, no allocation per variable.
size_t WriteVariableSet(const ConnectionContext& context, const ServerEntry* entry, char* buffer, size_t size);

}  // namespace kovra
