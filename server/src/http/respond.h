#pragma once
// RespondJSON: Content-Type application/json, the status, the JSON text and one line feed.
#include <type_traits>
#include <utility>

#include "http/message.h"
#include "json/writer.h"
#include "models/json_mapping.h"

namespace kvt::http {

inline void RespondJSONText(Response& res, int status, std::string json) {
  res.SetHeader("Content-Type", "application/json");
  res.status = status;
  res.body = std::move(json);
  res.body += '\n';
}

// value: a record with a WriteJSON overload, or a callable that writes the value itself
// (for the small objects a handler assembles; it writes their keys in ascending order).
template <class T>
void RespondJSON(Response& res, int status, const T& value) {
  json::Writer w;
  if constexpr (std::is_invocable_v<const T&, json::Writer&>) {
    value(w);
  } else {
    WriteJSON(w, value);
  }
  RespondJSONText(res, status, w.Take());
}

// The console API's error object {"error": text}.
inline void RespondError(Response& res, int status, std::string_view text) {
  RespondJSON(res, status,
              [&](json::Writer& w) { w.BeginObject().Member("error", text).EndObject(); });
}

}  // namespace kvt::http
