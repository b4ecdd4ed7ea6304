#pragma once
// The one place where a mail session meets the network: a coroutine that carries out the
// session's actions on a TCP connection (TLS from the first byte or after STARTTLS) until the
// session finishes, then closes the connection.
//
// Every action waits at most until the deadline the session gave it. Name resolution counts
// against the connect deadline, and a resolution still running at the deadline is abandoned.
// The session's own steps run one at a time on a strand of the caller's executor. When the
// awaiting coroutine is cancelled (terminal cancellation, e.g. it lost an `||` race), the
// session hears "canceled" at once and the connection is closed.
//
// TLS verifies the peer against the default trust store (SSL_CERT_FILE works), checks the host
// name (or the IP address for an IP literal) and sends SNI for names.
#include "core/task.h"
#include "mail/conversation.h"

namespace kvt::mail::net {

Task<void> Carry(Conversation& session);

}  // namespace kvt::mail::net
