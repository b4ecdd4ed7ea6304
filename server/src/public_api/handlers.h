#pragma once
// The public API under /api: the token-guarded mail endpoints and the open status endpoint.
#include "core/task.h"
#include "http/message.h"

namespace kvt::public_api {

Task<http::Response> PublicAPIHandler(const http::Request& req);       // GET /api/mails
Task<http::Response> PublicSendMailHandler(const http::Request& req);  // POST /api/mails/send
Task<http::Response> ServerStatus(const http::Request& req);           // GET /api/status
Task<http::Response> PublicListFolders(const http::Request& req);      // GET /api/mails/folders
Task<http::Response> PublicGetMessage(const http::Request& req);       // GET /api/mails/message
// GET /api/openapi.json: the document of both APIs; open like the status endpoint.
Task<http::Response> OpenAPIDocument(const http::Request& req);

}  // namespace kvt::public_api
