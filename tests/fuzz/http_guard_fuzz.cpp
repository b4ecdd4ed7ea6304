// The local-origin guard of the console API: any Host, Origin and path, and any listen host.
// Input: fields separated by newlines: path, Host, Origin (absent when the line is missing),
// the configured host, and optionally Sec-Fetch-Site.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/middleware.h"

using namespace kvt::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 5) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  while (lines.size() < 2) lines.emplace_back();

  Request req;
  req.method = "GET";
  req.path.assign(lines[0]);
  req.headers.emplace_back("Host", std::string(lines[1]));
  if (lines.size() > 2) req.headers.emplace_back("Origin", std::string(lines[2]));
  const std::string_view configured = lines.size() > 3 ? lines[3] : "127.0.0.10";
  if (lines.size() > 4) req.headers.emplace_back("Sec-Fetch-Site", std::string(lines[4]));

  // The host name is a piece of the Host header.
  const std::string_view name = HostName(lines[1]);
  KVT_CHECK(name.empty() || (name.data() >= lines[1].data() &&
                             name.data() + name.size() <= lines[1].data() + lines[1].size()));

  Response res;
  const bool refused = RefuseForeignOrigin(req, res, configured);
  const bool guarded = req.path == "/server" || req.path.starts_with("/server/");
  KVT_CHECK(!refused || guarded);
  KVT_CHECK(refused == (res.status == 403));
  if (refused) KVT_CHECK(res.body.find("Forbidden") != std::string::npos);
  // The server's own page is always let through: Host and Origin of its listen address.
  if (guarded && !configured.empty() &&
      configured.find_first_of(":[]/ \r\n\t") == std::string_view::npos) {
    Request own;
    own.method = "POST";
    own.path = req.path;
    own.headers.emplace_back("Host", std::string(configured) + ":8080");
    own.headers.emplace_back("Origin", "http://" + std::string(configured) + ":8080");
    Response ownRes;
    KVT_CHECK(!RefuseForeignOrigin(own, ownRes, configured));
  }
  return 0;
}
