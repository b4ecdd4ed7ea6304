#include "http/router.h"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>

namespace kvt::http {

namespace {

// Splits "/a/b/c" into its segments; "" and "/" give one empty segment.
void splitPath(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// The request's path segments, each percent-decoded on its own so that an escaped "/" stays
// inside its segment. A request without a raw path (one made in a test) uses its decoded path.
void pathSegments(const Request& req, std::vector<std::string>& out) {
  thread_local std::vector<std::string_view> raw;
  const bool decode = !req.raw_path.empty();
  splitPath(decode ? req.raw_path : req.path, raw);
  out.resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto pct = boost::urls::make_pct_string_view(raw[i]);
    if (decode && raw[i].find('%') != std::string_view::npos && pct) {
      out[i] = pct->decode();
    } else {
      out[i].assign(raw[i]);
    }
  }
}

bool isParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

void WriteNotFound(Response& res) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = 404;
  res.body = "404 page not found\n";
}

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> known = {
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};
  return std::find(known.begin(), known.end(), method) != known.end();
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    OnDisconnect on_disconnect) {
  Entry e{std::string(method), {}, Route{std::move(handler), on_disconnect}};
  std::vector<std::string_view> segments;
  splitPath(pattern, segments);
  for (auto seg : segments) e.segments.emplace_back(seg);
  if (std::find(groups_.begin(), groups_.end(), e.segments.front()) == groups_.end()) {
    groups_.push_back(e.segments.front());
  }
  entries_.push_back(std::move(e));
}

void Router::Fallback(Handler handler) { fallback_ = Route{std::move(handler)}; }

void Router::GuardGroup(std::string_view group, Guard guard) {
  guards_.emplace_back(std::string(group), std::move(guard));
}

const Route* Router::Match(Request& req, Response& res) const {
  if (!IsKnownMethod(req.method)) {
    res.status = 405;
    return nullptr;
  }
  thread_local std::vector<std::string> segments;  // keeps its storage between requests
  pathSegments(req, segments);
  bool inGroup = !req.path.empty() && req.path.front() == '/' &&
                 std::find(groups_.begin(), groups_.end(), segments.front()) != groups_.end();
  if (!inGroup) {
    if (!fallback_.handler) {
      WriteNotFound(res);
      return nullptr;
    }
    return &fallback_;
  }
  for (const auto& [group, guard] : guards_) {
    if (group == segments.front() && guard(req, res)) return nullptr;
  }

  std::vector<std::string_view> allowed;
  for (const auto& e : entries_) {
    if (e.segments.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      same = isParam(e.segments[i]) ? !segments[i].empty() : e.segments[i] == segments[i];
    }
    if (!same) continue;
    if (e.method != req.method) {
      if (std::find(allowed.begin(), allowed.end(), e.method) == allowed.end())
        allowed.push_back(e.method);
      continue;
    }
    req.path_params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (isParam(e.segments[i])) {
        const auto& p = e.segments[i];
        req.path_params.emplace_back(p.substr(1, p.size() - 2), segments[i]);
      }
    }
    return &e.route;
  }

  if (!allowed.empty()) {
    for (auto m : allowed) res.AddHeader("Allow", m);
    res.status = 405;
    return nullptr;
  }
  WriteNotFound(res);
  return nullptr;
}

std::vector<RouteListing> Router::Routes() const {
  std::vector<RouteListing> out;
  for (const auto& e : entries_) {
    std::string pattern;
    for (const auto& seg : e.segments) pattern += "/" + seg;
    out.push_back({e.method, std::move(pattern)});
  }
  return out;
}

}  // namespace kvt::http
