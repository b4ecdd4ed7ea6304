#include "public_api/envelope.h"

#include "core/time_text.h"
#include "http/respond.h"
#include "public_api/audit.h"

namespace kvt::public_api {

namespace {

void audit(const PublicAPIContext& ctx, int status) {
  const http::Request& req = ctx.Request;
  // The path as the client sent it, escapes and all; the query never reaches the trail.
  LogAPIRequest(ctx.DB, req.raw_path, req.method, req.remote, req.Header("User-Agent"),
                buildRequestBody(ctx), status, ctx.ExtensionID, ctx.ExtensionVersion);
}

std::string nowStamp() { return FormatRFC3339Seconds(NowUTC()); }

}  // namespace

std::string BuildEnvelope(bool success, int code, std::string_view message, const DataWriter* data,
                          std::string_view error, const PublicMeta& meta,
                          std::string_view timestamp) {
  json::Writer w;
  w.BeginObject().Member("success", success).Member("code", code).Member("message", message);
  if (data != nullptr) {
    w.Key("data");
    (*data)(w);
  }
  if (!error.empty()) w.Member("error", error);
  w.Key("meta").BeginObject().Member("timestamp", timestamp);
  if (meta.Page != 0) w.Member("page", meta.Page);
  if (meta.Limit != 0) w.Member("limit", meta.Limit);
  if (meta.Total != 0) w.Member("total", meta.Total);
  if (!meta.Query.empty()) w.Member("query", meta.Query);
  w.EndObject().EndObject();
  return w.Take();
}

void RespondSuccess(const PublicAPIContext& ctx, http::Response& res, int status,
                    std::string_view message, const DataWriter& data,
                    std::optional<PublicMeta> meta) {
  audit(ctx, status);
  http::RespondJSONText(
      res, status,
      BuildEnvelope(true, status, message, &data, "", meta.value_or(PublicMeta{}), nowStamp()));
}

void RespondError(const PublicAPIContext& ctx, http::Response& res, int status,
                  std::string_view message, std::string_view error_code) {
  audit(ctx, status);
  http::RespondJSONText(
      res, status,
      BuildEnvelope(false, status, message, nullptr, error_code, PublicMeta{}, nowStamp()));
}

}  // namespace kvt::public_api
