// The request target as sent: split into path and query, the path percent-decoded, query
// parameters read the way handlers read them, and the router's match on the path's segments.
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/router.h"
#include "http/target.h"
#include "run_handler.h"

namespace {

using namespace kvt::http;

kvt::Task<Response> answerWith(std::string body) {
  Response res;
  res.body = std::move(body);
  co_return res;
}

// Routes shaped like the program's, each answering with its own name.
const Router& router() {
  static const Router r = [] {
    Router r;
    auto named = [](std::string name) {
      return [name](const Request&) { return answerWith(name); };
    };
    r.Handle("GET", "/server/mail-accounts", named("list"));
    r.Handle("POST", "/server/mail-accounts", named("create"));
    r.Handle("GET", "/server/mail-accounts/{id}", named("get"));
    r.Handle("DELETE", "/server/mail-accounts/{id}", named("delete"));
    r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", named("email"));
    r.Handle("GET", "/server/audit-logs", named("audit"));
    r.Handle("GET", "/api/status", named("status"));
    r.Handle("GET", "/api/mails", named("mails"));
    r.Fallback(named("files"));
    return r;
  }();
  return r;
}

// The raw path's segments after the first "/", each percent-decoded on its own, so that an
// escaped "/" stays inside its segment.
std::vector<std::string> segmentsOf(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  while (true) {
    auto slash = raw_path.find('/');
    const std::string_view segment = raw_path.substr(0, slash);
    out.push_back(boost::urls::make_pct_string_view(segment)->decode());
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The method rides in front of the target, up to the first blank.
  const auto blank = text.find(' ');
  const std::string_view method = blank == std::string_view::npos ? "GET" : text.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? text : text.substr(blank + 1);

  TargetParts parts;
  if (!SplitTarget(target, parts)) return 0;
  // The decoded path is the raw path decoded once, and never longer.
  KVT_CHECK(parts.path.size() <= parts.raw_path.size());
  KVT_CHECK(boost::urls::make_pct_string_view(parts.raw_path).has_value());
  KVT_CHECK(boost::urls::make_pct_string_view(parts.raw_path)->decode() == parts.path);
  if (target.starts_with('/')) {
    KVT_CHECK(parts.raw_path.find('?') == std::string::npos);
    KVT_CHECK(target.substr(0, parts.raw_path.size()) == parts.raw_path);
  }

  Request req;
  req.method.assign(method);
  req.target.assign(target);
  req.raw_path = parts.raw_path;
  req.path = parts.path;
  req.query = parts.query;
  for (const char* name : {"page", "page_size", "q", "", "a b", "id"}) {
    if (auto value = req.Query(name)) KVT_CHECK(value->size() <= req.query.size());
  }

  Response res;
  const Route* route = router().Match(req, res);
  if (route == nullptr) {
    KVT_CHECK(res.status == 404 || res.status == 405);
    return 0;
  }
  res = RunHandler(*route, req);
  // A parameter is the segment at the pattern's place, decoded, never empty.
  if (res.body == "get" || res.body == "delete" || res.body == "email") {
    const auto segments = segmentsOf(req.raw_path);
    KVT_CHECK(segments.size() >= 3 && req.PathParam("id") == segments[2]);
    KVT_CHECK(!req.PathParam("id").empty());
    if (res.body == "email") KVT_CHECK(req.PathParam("emailId") == segments[4]);
  }
  return 0;
}
