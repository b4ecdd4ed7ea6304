#pragma once
// What the fuzz targets share: a property that fails names itself, then ends the run with a
// crash report.
#include <cstdio>
#include <cstdlib>

#define KVT_CHECK(holds)                                                                \
  do {                                                                                  \
    if (!(holds)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #holds); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)
