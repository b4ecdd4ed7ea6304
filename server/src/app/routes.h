#pragma once
// The program's route table: every console and public API route with its handler.
#include "http/router.h"

namespace kvt::app {

// Routes that wait on mail servers are cancelled when their client goes away; the rest finish.
// The console files' fallback is added by the caller.
http::Router BuildRouter();

}  // namespace kvt::app
