#pragma once
// The OpenAPI 3.1 document of the console and public APIs (openapi.json beside this file).
#include <string_view>

namespace kvt::public_api {

std::string_view OpenAPIDocumentText();

}  // namespace kvt::public_api
