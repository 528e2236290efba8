// The request road. Every complete request takes these steps in this order; each step either answers
// the request (a status page, a hook's own end, a plug-in) and ends the road, or hands on.
//   PrepareRequest (request_preparation.cc)
//     1. StartRequest        505 for versions other than 1.0 and 1.1; the request's data fetched
//     2. ResolvePaths        path decoded (400 for a zero byte) and cleaned, site (400), physical
//                            path and default document, the PathRecord (414 when a path outgrows it)
//     3. RunRequestHooks     HOOK_REQUEST may rewrite the path, end the request or drop the connection
//     4. CheckMethod         501 for methods other than GET, HEAD and POST
//   DispatchRequest (dispatch.cc)
//     5. path checks         403 for a trailing dot or a path outside the document root
//     6. DispatchToHandler   a mapped extension goes to its plug-in
//     7. directory or file   redirect, listing, 404/403; the file from memory or from disk
//   SendStaticFile (file_transfer.cc)
//     8. FormValidators, ChooseGzipCopy, FormStaticLines, AnswerConditionalRequest (304, range),
//        SwitchToGzipCopy, then SendRange or SendWholeFile (window by window when large)
#pragma once

#include <vector>

#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;
struct VirtualHostConfig;

void PrepareRequest(net::HttpServer& server, net::ConnId conn_id);

// The first of sites whose host and port equal host_name and port; nullptr when none. Host names are
// equal without regard to case and to a trailing dot.
const VirtualHostConfig* ChooseSite(const std::vector<VirtualHostConfig>& sites, std::string_view host_name,
                                    uint16_t port);

// Whether anything may read the body of the context's request (its headers are complete): a plug-in
// the path leads to, or a request hook that may rewrite the path or read the body. The same choice as
// PrepareRequest and dispatch make at the end of the request; a body nothing reads is not stored.
bool RequestBodyHasReader(const ConnectionContext& context, uint16_t port);

}  // namespace kovra
