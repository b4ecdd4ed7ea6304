// The public folder endpoints: an account's folders, and one message by UID: read it, change
// its flags, delete it.
#include "models/mailbox_json.h"
#include "public_api/account.h"
#include "public_api/handlers.h"
#include "usecases/failures.h"
#include "usecases/mail_calls.h"
#include "usecases/paging.h"

namespace kvt::public_api {

namespace {

PublicFailure mailboxFailure(const mail::MailboxError& failure) {
  usecases::MailboxFailureAnswer answer = usecases::AnswerFor(failure);
  return PublicFailure{answer.status, std::move(answer.text), answer.code};
}

// The query's folder, uid and uid_validity, checked in this order.
struct MessageAddress {
  std::string folder;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> uid_validity;
};

Result<MessageAddress, PublicFailure> readMessageAddress(const http::Request& req) {
  MessageAddress a;
  a.folder = req.Query("folder").value_or("");
  const auto uid = usecases::ParseUID(req.Query("uid").value_or(""));
  const auto validity_text = req.Query("uid_validity");
  if (validity_text) a.uid_validity = usecases::ParseUID(*validity_text);
  const char* invalid = a.folder.empty() ? "folder parameter is required"
                        : !uid           ? "uid parameter must be a positive whole number"
                        : validity_text && !a.uid_validity
                            ? "uid_validity parameter must be a positive whole number"
                            : nullptr;
  if (invalid) return PublicFailure{400, invalid, "VALIDATION_ERROR"};
  a.uid = *uid;
  return a;
}

}  // namespace

Task<PublicResult> ListFolders(const PublicAPIContext& ctx) {
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  const std::int64_t id = account->ID;
  const usecases::Services& s = ctx.Services;
  auto folders = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(*account)),
      [&s](mail::Account a) { return s.mail.ListFolders(std::move(a)); });
  if (!folders) co_return mailboxFailure(folders.error());
  PublicAnswer answer;
  answer.message = "Folders fetched successfully";
  answer.meta.Total = static_cast<std::int64_t>(folders->size());
  answer.data = [folders = std::move(*folders)](json::Writer& w) {
    w.BeginObject().Key("folders");
    WriteJSON(w, folders);
    w.EndObject();
  };
  co_return answer;
}

Task<PublicResult> GetMessage(const PublicAPIContext& ctx) {
  auto address = readMessageAddress(ctx.Request);
  if (!address) co_return address.error();
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  const std::int64_t id = account->ID;
  const usecases::Services& s = ctx.Services;
  auto message = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(*account)), [&](mail::Account a) {
        return s.mail.FetchMessage(std::move(a), address->folder, address->uid,
                                   address->uid_validity);
      });
  if (!message) co_return mailboxFailure(message.error());
  PublicAnswer answer;
  answer.message = "Message fetched successfully";
  answer.data = [message = std::move(*message)](json::Writer& w) { WriteJSON(w, message); };
  co_return answer;
}

Task<PublicResult> UpdateMessage(const PublicAPIContext& ctx) {
  auto address = readMessageAddress(ctx.Request);
  if (!address) co_return address.error();
  const auto body = DecodeMessageFlagsUpdate(ctx.Request.body);
  if (!body) co_return PublicFailure{400, "Invalid request body", "VALIDATION_ERROR"};
  if (!body->IsRead && !body->IsFlagged)
    co_return PublicFailure{400, "is_read or is_flagged is required", "VALIDATION_ERROR"};
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  const std::int64_t id = account->ID;
  const usecases::Services& s = ctx.Services;
  mail::FlagChange change;
  change.read = body->IsRead;
  change.flagged = body->IsFlagged;
  auto summary = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(*account)), [&](mail::Account a) {
        return s.mail.SetFlags(std::move(a), address->folder, address->uid, change,
                               address->uid_validity);
      });
  if (!summary) co_return mailboxFailure(summary.error());
  PublicAnswer answer;
  answer.message = "Message updated successfully";
  answer.data = [uid = summary->UID, read = summary->IsRead,
                 flagged = summary->IsFlagged](json::Writer& w) {
    w.BeginObject()
        .Member("is_flagged", flagged)
        .Member("is_read", read)
        .Key("uid")
        .UInt(uid)
        .EndObject();
  };
  co_return answer;
}

Task<PublicResult> DeleteMessage(const PublicAPIContext& ctx) {
  auto address = readMessageAddress(ctx.Request);
  if (!address) co_return address.error();
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  const std::int64_t id = account->ID;
  const usecases::Services& s = ctx.Services;
  auto deleted = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(*account)), [&](mail::Account a) {
        return s.mail.DeleteMessage(std::move(a), address->folder, address->uid,
                                    address->uid_validity);
      });
  if (!deleted) co_return mailboxFailure(deleted.error());
  PublicAnswer answer;
  answer.message = "Message deleted successfully";
  answer.data = [](json::Writer& w) { w.BeginObject().Member("deleted", true).EndObject(); };
  co_return answer;
}

}  // namespace kvt::public_api
