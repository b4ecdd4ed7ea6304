#include "http/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kvt::http {

bool SplitTarget(std::string_view target, TargetParts& out) {
  std::string_view rawPath;
  std::string_view query;
  if (target == "*") {
    rawPath = target;
  } else if (target.starts_with('/')) {
    auto q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) query = target.substr(q + 1);
  } else {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return false;
    rawPath = uri->encoded_path();
    query = uri->encoded_query();
  }
  auto pct = boost::urls::make_pct_string_view(rawPath);
  if (!pct) return false;
  out.raw_path.assign(rawPath);
  out.path = pct->decode();
  out.query.assign(query);
  return true;
}

}  // namespace kvt::http
