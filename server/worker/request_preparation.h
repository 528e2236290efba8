// From a complete request to a prepared one: version check, path decoding and cleaning, site choice,
// physical path and default document, request hooks, method check; then dispatch.
#pragma once

#include "server/net/http_server.h"

namespace kovra {

void PrepareRequest(net::HttpServer& server, net::ConnId conn_id);

// The 1-based index of the first site whose host and port equal host_name and port; 0 when none.
uint16_t ChooseSite(std::string_view host_name, uint16_t port);

}  // namespace kovra
