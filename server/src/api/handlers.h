#pragma once
// The console API under /server: each handler is an asynchronous function from request to
// response, which waits on the stores and the mail services without holding a thread.
#include "core/task.h"
#include "http/message.h"

namespace kvt::api {

using http::Request;
using http::Response;

Task<Response> ListMailAccounts(const Request& req);
Task<Response> CreateMailAccount(const Request& req);
Task<Response> GetMailAccount(const Request& req);
Task<Response> UpdateMailAccount(const Request& req);
Task<Response> DeleteMailAccount(const Request& req);
Task<Response> TestMailAccount(const Request& req);
Task<Response> TestSMTPAccount(const Request& req);
// Tests the account form's values without storing them (POST /server/mail-accounts/test).
Task<Response> TestMailAccountSettings(const Request& req);
// {"save_sent": bool}: whether a send also stores a copy in the account's sent folder.
Task<Response> GetSendOptions(const Request& req);

Task<Response> GetEmails(const Request& req);
Task<Response> GetEmail(const Request& req);
Task<Response> SearchEmails(const Request& req);
Task<Response> SendEmailHandler(const Request& req);

// Folders and their messages by UID (/server/mail-accounts/{id}/folders...).
Task<Response> ListFolders(const Request& req);
Task<Response> ListFolderMessages(const Request& req);
Task<Response> SearchFolderMessages(const Request& req);
Task<Response> GetFolderMessage(const Request& req);
Task<Response> GetMessageAttachment(const Request& req);
Task<Response> UpdateMessageFlags(const Request& req);
Task<Response> DeleteFolderMessage(const Request& req);

Task<Response> GetAPISettings(const Request& req);
Task<Response> UpdateAPISettings(const Request& req);
Task<Response> GetAPIToken(const Request& req);
Task<Response> RegenerateAuthToken(const Request& req);
Task<Response> RevokeAuthToken(const Request& req);

Task<Response> ListAuditLogs(const Request& req);
Task<Response> ClearAuditLogs(const Request& req);

}  // namespace kvt::api
