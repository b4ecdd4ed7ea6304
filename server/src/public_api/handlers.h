#pragma once
// The public API under /api: the token-guarded mail endpoints and the open status endpoint.
#include "core/task.h"
#include "http/message.h"

namespace kvt::public_api {

Task<http::Response> PublicAPIHandler(const http::Request& req);       // GET /api/mails
Task<http::Response> PublicSendMailHandler(const http::Request& req);  // POST /api/mails/send
Task<http::Response> ServerStatus(const http::Request& req);           // GET /api/status

}  // namespace kvt::public_api
