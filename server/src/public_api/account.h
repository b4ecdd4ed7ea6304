#pragma once
// Finding the account that a public request names by its address.
#include <string>
#include <string_view>

#include "core/task.h"
#include "models/records.h"
#include "public_api/answer.h"
#include "store/accounts.h"
#include "store/errors.h"

namespace kvt::public_api {

struct PublicAPIContext;

// The account the call names, by exact match on its address. Holds id, hosts, ports, address
// and password; "no such row" is a failure like any other, and so is an account outside the
// calling token's accounts.
Task<store::Outcome<MailAccount>> GetAccountByEmail(const PublicAPIContext& ctx);

// The answer to a failed GetAccountByEmail: 500, as a failing mail call is answered, when the
// stored password cannot be read; else 404 "Account not found".
PublicFailure AnswerForAccount(const store::Failure& failure);

// The account_id parameter arrives decoded once; clients encode the address once more, so it
// is decoded again as a query component (escapes resolved, "+" as blank). A "%" that does
// not start an escape makes the value count as empty.
std::string DecodeAccountIDParam(std::string_view once_decoded);

}  // namespace kvt::public_api
