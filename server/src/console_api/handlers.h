#pragma once
// The console API under /server: each handler is an asynchronous function from request to
// response, which waits on the stores and the mail services without holding a thread.
#include "core/task.h"
#include "http/message.h"
#include "usecases/services.h"

namespace kvt::console_api {

using http::Request;
using http::Response;
using usecases::Services;

Task<Response> ListMailAccounts(const Services& s, const Request& req);
Task<Response> CreateMailAccount(const Services& s, const Request& req);
Task<Response> GetMailAccount(const Services& s, const Request& req);
Task<Response> UpdateMailAccount(const Services& s, const Request& req);
Task<Response> DeleteMailAccount(const Services& s, const Request& req);
Task<Response> TestMailAccount(const Services& s, const Request& req);
Task<Response> TestSMTPAccount(const Services& s, const Request& req);
// Tests the account form's values without storing them (POST /server/mail-accounts/test).
Task<Response> TestMailAccountSettings(const Services& s, const Request& req);
// {"save_sent": bool}: whether a send also stores a copy in the account's sent folder.
Task<Response> GetSendOptions(const Services& s, const Request& req);

Task<Response> GetEmails(const Services& s, const Request& req);
Task<Response> GetEmail(const Services& s, const Request& req);
Task<Response> SearchEmails(const Services& s, const Request& req);
Task<Response> SendEmailHandler(const Services& s, const Request& req);

// Folders and their messages by UID (/server/mail-accounts/{id}/folders...).
Task<Response> ListFolders(const Services& s, const Request& req);
Task<Response> ListFolderMessages(const Services& s, const Request& req);
Task<Response> SearchFolderMessages(const Services& s, const Request& req);
Task<Response> GetFolderMessage(const Services& s, const Request& req);
Task<Response> GetMessageAttachment(const Services& s, const Request& req);
Task<Response> UpdateMessageFlags(const Services& s, const Request& req);
Task<Response> DeleteFolderMessage(const Services& s, const Request& req);
// Waits for messages above after_uid (.../folders/{folder}/wait).
Task<Response> WaitFolderMessages(const Services& s, const Request& req);
// GET /server/events?account_id=N&folder=F: the folder's changes as server-sent events.
Task<Response> StreamFolderEvents(const Services& s, const Request& req);

Task<Response> GetAPISettings(const Services& s, const Request& req);
Task<Response> UpdateAPISettings(const Services& s, const Request& req);
Task<Response> GetAPIToken(const Services& s, const Request& req);
Task<Response> RegenerateAuthToken(const Services& s, const Request& req);
Task<Response> RevokeAuthToken(const Services& s, const Request& req);

// OAuth2: the providers (GET, PUT /server/oauth/providers[/{name}]), a sign-in in the browser
// (POST /server/oauth/start, GET /server/oauth/flows/{state}) and the OAuth2 accounts' state
// (GET /server/oauth/accounts).
Task<Response> ListOAuthProviders(const Services& s, const Request& req);
Task<Response> PutOAuthProvider(const Services& s, const Request& req);
Task<Response> StartOAuthSignIn(const Services& s, const Request& req);
Task<Response> GetOAuthSignIn(const Services& s, const Request& req);
Task<Response> ListOAuthAccounts(const Services& s, const Request& req);

// Tokens made for one browser extension each (/server/tokens): list, make (the answer shows
// the token, once), revoke, and their calls per day over two weeks (/server/tokens/usage).
Task<Response> ListAPITokens(const Services& s, const Request& req);
Task<Response> CreateAPIToken(const Services& s, const Request& req);
Task<Response> RevokeAPIToken(const Services& s, const Request& req);
Task<Response> GetAPITokenUsage(const Services& s, const Request& req);

// ?token=<name>: only the calls of the token of that name.
Task<Response> ListAuditLogs(const Services& s, const Request& req);
Task<Response> ClearAuditLogs(const Services& s, const Request& req);

// The browsers holding a console session (GET /server/sessions), and signing them all out,
// this one too (DELETE /server/sessions).
Task<Response> ListConsoleSessions(const Services& s, const Request& req);
Task<Response> EndConsoleSessions(const Services& s, const Request& req);

}  // namespace kvt::console_api
