#pragma once
// Method-specific routes with {name} path parameters, grouped by their first path segment
// ("/server", "/api"), and one fallback for every path outside the groups.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"
#include "http/message.h"

namespace kvt::http {

// A handler is an asynchronous function from request to response; it may wait on the database
// or a mail server without holding a thread.
using Handler = std::function<Task<Response>(const Request&)>;

// What happens to a running handler when its client closes the connection: quick handlers
// finish; handlers that wait on mail servers are cancelled, which closes their mail connection.
enum class OnDisconnect { Finish, Cancel };

struct Route {
  Handler handler;
  OnDisconnect on_disconnect = OnDisconnect::Finish;
};

// Runs before every route of a group, known or not: true when it answered in res (a refusal),
// so that nothing of the group runs. It may add headers to res for the answer.
using Guard = std::function<bool(const Request&, Response&)>;

// A registered route as it was given to Handle, e.g. {"GET", "/server/mail-accounts/{id}"}.
struct RouteListing {
  std::string method;
  std::string pattern;
};

// CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT, TRACE (case-sensitive).
bool IsKnownMethod(std::string_view method);

// 404 with the plain-text body "404 page not found".
void WriteNotFound(Response& res);

class Router {
 public:
  // pattern: e.g. "/server/mail-accounts/{id}"; its first segment names the group it belongs to.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              OnDisconnect on_disconnect = OnDisconnect::Finish);
  // Puts guard in front of the group named by its first segment ("server").
  void GuardGroup(std::string_view group, Guard guard);
  // Serves every path outside the groups, for every known method.
  void Fallback(Handler handler);

  // Returns the route for the request and fills req.path_params; or writes the router's own
  // answer (404 or 405) into res and returns nullptr.
  // Segments are matched percent-decoded one by one, so that "a%2Fb" is one segment "a/b".
  const Route* Match(Request& req, Response& res) const;

  // Every route in the order of registration; the fallback is not listed.
  std::vector<RouteListing> Routes() const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;  // "{name}" matches one non-empty segment
    Route route;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> groups_;  // first segments, e.g. "server"
  std::vector<std::pair<std::string, Guard>> guards_;  // by group
  Route fallback_;
};

}  // namespace kvt::http
