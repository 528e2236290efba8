// The request road. Every request takes these steps in this order; each step either answers the
// request (a status page, a hook's own end, a plug-in) and ends the road, or hands on. Each step
// takes the request (RequestData: the head, its connection, what earlier steps added).
//   StartRoad, when the head is complete (request_preparation.cc): the first steps' result is kept
//   on the request (RoadStart) and answers nothing yet
//     1. version             505 for versions other than 1.0 and 1.1
//     2. paths               path decoded (400 for a zero byte) and cleaned, site (400), physical
//                            path and default document, the path buffers (414 when a path outgrows
//                            them); GET, HEAD and POST noted as allowed
//   The body is stored only when BodyHasReader says so, from that same result.
//   PrepareRequest, when the message is complete (request_preparation.cc): acts on the result
//     3. refusal             the status page of step 1 or 2, if any
//     4. RunRequestHooks     HOOK_REQUEST may rewrite the path, end the request or drop the connection
//     5. method              501 for methods other than GET, HEAD and POST
//   DispatchRequest (dispatch.cc)
//     6. path checks         403 for a trailing dot or a path outside the document root
//     7. DispatchToHandler   a mapped extension goes to its plug-in
//     8. directory or file   redirect, listing, 404/403; the file from memory or from disk
//   SendStaticFile (file_transfer.cc)
//     9. FormValidators, ChooseGzipCopy, FormStaticLines, AnswerConditionalRequest (304, range),
//        SwitchToGzipCopy, then SendRange or SendWholeFile (window by window when large)
//
// The physical path and its default document are chosen when the head is complete. Dispatch takes
// the file's status again when hooks ran (they may rewrite the path or touch the file) or when a
// body arrived in between (the file may have changed meanwhile); otherwise it uses the status the
// first steps took.
#pragma once

#include <string_view>
#include <vector>

#include "server/net/http_server.h"

namespace kovra {

struct ConnectionContext;
struct RequestData;
struct VirtualHostConfig;

// The first steps, at the headers-complete event; their result goes to request.road.
void StartRoad(RequestData& request);

// The rest of the road, at the message-complete event.
void PrepareRequest(ConnectionContext& context);

// Whether anything may read the request's body: a request hook (which may read it, or rewrite the
// path towards a plug-in), or the plug-in the path the first steps found leads to. A body nothing
// reads is not stored.
bool BodyHasReader(const RequestData& request);

// The first of sites whose host and port equal host_name and port; nullptr when none. Host names are
// equal without regard to case and to a trailing dot.
const VirtualHostConfig* ChooseSite(const std::vector<VirtualHostConfig>& sites, std::string_view host_name,
                                    uint16_t port);

}  // namespace kovra
