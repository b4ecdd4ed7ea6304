#pragma once
// The console API under /server. Each handler writes the whole response.
#include "http/message.h"

namespace kvt::api {

using http::Request;
using http::Response;

void ListMailAccounts(const Request& req, Response& res);
void CreateMailAccount(const Request& req, Response& res);
void GetMailAccount(const Request& req, Response& res);
void UpdateMailAccount(const Request& req, Response& res);
void DeleteMailAccount(const Request& req, Response& res);
void TestMailAccount(const Request& req, Response& res);
void TestSMTPAccount(const Request& req, Response& res);

void GetEmails(const Request& req, Response& res);
void GetEmail(const Request& req, Response& res);
void SearchEmails(const Request& req, Response& res);
void SendEmailHandler(const Request& req, Response& res);

void GetAPISettings(const Request& req, Response& res);
void UpdateAPISettings(const Request& req, Response& res);
void GetAPIToken(const Request& req, Response& res);
void RegenerateAuthToken(const Request& req, Response& res);
void RevokeAuthToken(const Request& req, Response& res);

void ListAuditLogs(const Request& req, Response& res);
void ClearAuditLogs(const Request& req, Response& res);

}  // namespace kvt::api
