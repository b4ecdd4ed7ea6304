# Writes OUT: a C++ source holding every DIR/*.sql file as a raw string literal.
# Run at build time, so editing a script rebuilds the program with it.
file(GLOB files "${DIR}/*.sql")
list(SORT files)
set(body "")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" text)
  string(FIND "${text}" ")kvtsql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter )kvtsql\"")
  endif()
  string(APPEND body "      {\"${name}\", R\"kvtsql(${text})kvtsql\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from server/src/db/migrations/*.sql by embed_migrations.cmake; do not edit.
#include \"db/migrations.h\"

namespace kvt::db {

const std::vector<MigrationFile>& EmbeddedMigrationFiles() {
  static const std::vector<MigrationFile> files = {
${body}  };
  return files;
}

}  // namespace kvt::db
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
