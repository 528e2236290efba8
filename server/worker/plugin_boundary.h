// Where exceptions stop on the worker's side: at the plug-in interface (hooks, request procedures,
// host functions) and at the network layer's events. None crosses into a plug-in, into the parser
// or up an I/O or plug-in thread, where it would end the worker and every connection on it. What is
// caught is told in one error.log line; the request it hit ends with 500 while nothing of its answer
// has gone out, and its connection closes when something has.
#pragma once

#include <string_view>

namespace kovra {

struct ConnectionContext;

// Only inside a catch handler: "[Worker] Error: <subject>[ of <plug-in file>] threw: <reason>", the
// plug-in file found from an address of its code (nullptr: none named).
void LogCaughtException(std::string_view subject, const void* plugin_code = nullptr) noexcept;

// Ends the connection's current request after a failure: 500 (closing the connection when close is
// set) when nothing of its answer has gone out; the connection released when something has. A
// request that has already ended gets nothing more (close still releases the connection).
void FailRequest(ConnectionContext& context, bool close) noexcept;

}  // namespace kovra
