#pragma once
// The one wrapper around every public mail route: the call's context, the gate and the
// parameters every call needs, the handler, and then the envelope, written only once the
// answer's audit row is committed. Handlers return data or a failure and never answer
// themselves, so none can leave an answer out of the trail.
#include "core/task.h"
#include "http/message.h"
#include "http/router.h"
#include "models/api_token.h"
#include "public_api/answer.h"
#include "usecases/services.h"

namespace kvt::public_api {

using PublicHandler = Task<PublicResult> (*)(const PublicAPIContext& ctx);

// with_query: the call takes the search text "q"; scope: what an extension token must be
// allowed to call it.
Task<http::Response> AnswerPublicCall(const usecases::Services& s, const http::Request& req,
                                      PublicHandler handler, bool with_query, TokenScope scope);

// The route's handler: AnswerPublicCall with its arguments bound; s must outlive it.
http::Handler PublicRoute(const usecases::Services& s, PublicHandler handler, bool with_query,
                          TokenScope scope);

}  // namespace kvt::public_api
