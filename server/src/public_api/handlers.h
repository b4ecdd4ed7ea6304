#pragma once
// The public API under /api: the token-guarded mail endpoints and the open status endpoint.
#include "http/message.h"

namespace kvt::public_api {

void PublicAPIHandler(const http::Request& req, http::Response& res);       // GET /api/mails
void PublicSendMailHandler(const http::Request& req, http::Response& res);  // POST /api/mails/send
void ServerStatus(const http::Request& req, http::Response& res);           // GET /api/status

}  // namespace kvt::public_api
