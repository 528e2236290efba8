// kvFCGI, the plug-in named "FastCGI": each request of a mapped extension is forwarded over a TCP
// connection of its own to the back end named by the site's [FastCGI] IP and Port, and the back
// end's answer becomes the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::fastcgi {

// Bounds of one exchange with a back end.
struct ExchangeLimits {
  // The longest the back end may keep silent: from the start of the connect, then from the last
  // byte it sent or took of the request. After it the client gets 504 (or, when the head has gone
  // out, a cut connection).
  std::chrono::milliseconds deadline{60000};
  // STDOUT and STDERR bytes held for one answer; past it the client gets 502.
  size_t largest_answer = size_t{128} << 20;
};

// Kovra_GetPluginDesc: "FastCGI", "1.4", the author and the description.
void GetFastCgiPluginDesc(const char** name, const char** version, const char** author, const char** description);

// Kovra_InitPlugin: the start-up pattern, and the word that ForwardRequest never waits, so the host
// calls it on the I/O thread that delivered the request. 1 keeps the plug-in, 0 refuses it.
int32_t InitFastCgiPlugin(int32_t host_version, HostSupportFunctionProc host_support);

// Kovra_PluginProc: forwards the request and answers it, always ending it, and never waits: the
// calling thread starts the connect to a literal address and sends what the socket takes at once; a
// host name is resolved and connected to on a thread of its own; the rest of the exchange (the
// connect's completion, the body, the answer, the deadline) is carried by the plug-in's one exchange
// loop (ExchangeLoop), whose thread ends the request, mostly after this call has returned. Requests
// share nothing but that loop and the throttles of the log lines: each failure page (502, 504, 500),
// and each answer cut because the back end closed before END_REQUEST, has a line in error.log naming
// the back end's address and the reason, at most one a second for each back end; the back end's
// STDERR goes to error.log as it arrives (ErrorStreamLog). The result is always 0.
int32_t ForwardRequest(PluginRequestBlock* block);
int32_t ForwardRequest(PluginRequestBlock* block, const ExchangeLimits& limits);

}  // namespace kovra::plugins::fastcgi
