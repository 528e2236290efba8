// kvCGI, the plug-in named "CGI": every request of a mapped extension is answered by one run of the
// site's [CGI] app program, which gets the request's CGI variables as its environment and the request
// body on its standard input; its standard output becomes the response and its standard error goes
// to error.log as it arrives (ErrorStreamLog: named, cut, throttled).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/cgi_variables.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::cgi {

// Bounds of one exchange with a program.
struct CgiLimits {
  // From the program's start to the end of its output; a program still running then is killed and
  // the client gets 504 (or, once the head is out, a closed connection). A program that has closed its
  // output is waited for until then, so that its end can tell whether its answer is whole.
  std::chrono::milliseconds gateway_limit{60000};
  // Body bytes held for an HTTP/1.0 client when the program gave no length, so that the body can go
  // out behind its length; a longer body goes out as it comes and the connection's close ends it.
  size_t largest_held_body = 256 * 1024;
};

// Kovra_GetPluginDesc: "CGI", "2.3", the author and the description.
void GetCgiPluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: the start-up pattern, then the account programs run under (www-data, else nobody,
// when the worker runs as root). 1 keeps the plug-in, 0 refuses it.
int32_t InitCgiPlugin(int32_t host_version, HostSupportFunctionProc host_support);

// Kovra_PluginProc: runs the site's program for the request and answers it. Blocks the calling thread
// until the program has ended or the gateway limit is reached; the program is always killed and
// reaped before it returns. A program ended by a signal, or short of the body length it declared, has
// broken its answer off: 502 while the head has not gone out, else a cut connection, and a line in
// error.log. Runs on many threads at once. The result means nothing.
int32_t RunCgiRequest(PluginRequestBlock* block);
int32_t RunCgiRequest(PluginRequestBlock* block, const CgiLimits& limits);

// The program's whole environment: the CGI variables in their order, then SYSTEMROOT.
CgiVariableList BuildCgiEnvironment(const RequestVariables& variables);

}  // namespace kovra::plugins::cgi
