// The CGI/1.1 variables of one request, shared by the FastCGI client (as PARAMS) and the CGI runner
// (as the program's environment).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins {

// Ordered entries, each the variable's name, "=" and its value. Owned by the caller; one request.
using CgiVariableList = std::vector<std::string>;

// SERVER_NAME, then one entry per "ALL_HTTP" line that holds a ":" (name before the first ":", value
// everything after it, untouched), then the 21 further fixed entries. A variable the host does not
// give has an empty value and its entry stays. A client's Proxy header gives no entry: HTTP_PROXY
// would point the program's own outgoing requests at the client's choice. Cannot fail.
CgiVariableList BuildCgiVariables(HostGetServerVariableProc get_server_variable, uintptr_t server,
                                  uintptr_t conn_id);

}  // namespace kovra::plugins
