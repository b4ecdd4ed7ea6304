# Writes OUT: a C++ source that holds the JSON file IN as a raw string literal, so that the
# program serves the document that sits in the tree. Run at build time.
file(READ "${IN}" text)
string(FIND "${text}" ")kvtjson\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter )kvtjson\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from server/src/public_api/openapi.json by embed_openapi.cmake; do not edit.
#include \"public_api/openapi.h\"

namespace kvt::public_api {

std::string_view OpenAPIDocumentText() {
  static constexpr std::string_view text = R\"kvtjson(${text})kvtjson\";
  return text;
}

}  // namespace kvt::public_api
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
