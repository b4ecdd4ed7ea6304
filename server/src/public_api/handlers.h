#pragma once
// The public API under /api: the token-guarded mail endpoints, each run inside the route
// wrapper (route.h), and the open status and document endpoints.
#include "core/task.h"
#include "http/message.h"
#include "public_api/answer.h"
#include "public_api/envelope.h"
#include "usecases/services.h"

namespace kvt::public_api {

using usecases::Services;

// GET /api/mails: the INBOX by page, or the search for "q" when given.
Task<PublicResult> ListOrSearchMails(const PublicAPIContext& ctx);
// POST /api/mails/send
Task<PublicResult> SendMail(const PublicAPIContext& ctx);
// GET /api/mails/folders
Task<PublicResult> ListFolders(const PublicAPIContext& ctx);
// GET /api/mails/message
Task<PublicResult> GetMessage(const PublicAPIContext& ctx);
// PATCH /api/mails/message: {"is_read", "is_flagged"}, either or both.
Task<PublicResult> UpdateMessage(const PublicAPIContext& ctx);
// DELETE /api/mails/message: moves the message to the trash, as the console's delete does.
Task<PublicResult> DeleteMessage(const PublicAPIContext& ctx);
// GET /api/mails/wait
Task<PublicResult> WaitForMails(const PublicAPIContext& ctx);

// GET /api/status: open to every caller, no audit row.
Task<http::Response> ServerStatus(const Services& s, const http::Request& req);
// GET /api/openapi.json: the document of both APIs; open like the status endpoint.
Task<http::Response> OpenAPIDocument(const http::Request& req);

}  // namespace kvt::public_api
