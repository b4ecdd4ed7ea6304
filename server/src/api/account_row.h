#pragma once
// Reading mail_accounts rows into MailAccount. Each read selects only the columns its caller
// needs, so it names them in the order its SELECT lists them.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "db/database.h"
#include "http/message.h"
#include "models/records.h"

namespace kvt::api {

enum class AccountColumn {
  kID,
  kName,
  kIMAPHost,
  kIMAPPort,
  kSMTPHost,
  kSMTPPort,
  kEmail,
  kAppPassword,
  kCreatedAt,
  kUpdatedAt
};

// Fields not among columns keep their defaults; a NULL text column reads as "".
MailAccount AccountFromRow(const db::Row& row, std::initializer_list<AccountColumn> columns);

// Reads the first row of sql (one "?" bound to id) on the shared connection. When there is no
// row it answers 404 "Account not found", when the read fails 500 with the database's text,
// and returns nothing. The connection is free again on return: callers may then talk to a
// mail server.
std::optional<MailAccount> ReadAccountOrAnswer(std::string_view sql, std::int64_t id,
                                               std::initializer_list<AccountColumn> columns,
                                               http::Response& res);

}  // namespace kvt::api
