#pragma once
// The first steps of every public mail call: its context, then the gate, the token's scope,
// the parameters that every call needs, and the token's extension.
#include <optional>

#include "core/task.h"
#include "http/message.h"
#include "models/api_token.h"
#include "public_api/answer.h"
#include "public_api/envelope.h"

namespace kvt::public_api {

// Built before the gate runs, so that refusals are audited with the parameters that came.
// with_query: the call takes the search text "q".
PublicAPIContext MakePublicAPIContext(const usecases::Services& s, const http::Request& req,
                                      bool with_query);

// The gate (which names the calling token in ctx), the scope the call needs, account_id,
// extension_id and extension_version, then the extension token's own extension id: the first
// refusal, or nothing.
Task<std::optional<PublicFailure>> RefusePublicCall(PublicAPIContext& ctx, TokenScope scope);

// What an admitted extension token may not do here, in the order the call checks it: the scope
// first, then the extension id (checked only once the parameters are there). Pure.
std::optional<PublicFailure> RefuseForScope(const store::TokenGrant* grant, TokenScope scope);
std::optional<PublicFailure> RefuseForExtension(const store::TokenGrant* grant,
                                                std::string_view extension_id);

}  // namespace kvt::public_api
