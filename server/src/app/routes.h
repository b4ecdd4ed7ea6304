#pragma once
// The program's route table: every console and public API route with its handler, bound to the
// services that start-up built.
#include "http/router.h"
#include "http/static_files.h"
#include "usecases/services.h"

namespace kvt::app {

// Routes that wait on mail servers are cancelled when their client goes away; the rest finish.
// The console files' fallback is added by the caller.
// Each handler is called with services, which must outlive the router.
http::Router BuildRouter(const usecases::Services& services);

// The fallback of every path outside the APIs: the console's files, and at "/?key=" the link
// printed at start, which opens a console session. Both must outlive the handler.
http::Handler ConsoleEntry(const usecases::Services& services, const http::ConsoleFiles& files);

}  // namespace kvt::app
