// From a complete request to a prepared one: version check, path decoding and cleaning, site choice,
// physical path and default document, request hooks, method check; then dispatch.
#pragma once

#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;

void PrepareRequest(net::HttpServer& server, net::ConnId conn_id);

// The 1-based index of the first site whose host and port equal host_name and port; 0 when none.
// Host names are equal without regard to case and to a trailing dot.
uint16_t ChooseSite(std::string_view host_name, uint16_t port);

// Whether anything may read the body of the context's request (its headers are complete): a plug-in
// the path leads to, or a request hook that may rewrite the path or read the body. The same choice as
// PrepareRequest and dispatch make at the end of the request; a body nothing reads is not stored.
bool RequestBodyHasReader(const ConnectionContext& context, uint16_t port);

}  // namespace kovra
