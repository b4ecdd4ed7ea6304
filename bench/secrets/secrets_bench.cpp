// What sealing costs a call: opening a stored password (every mail call opens one) and sealing
// one (every save), for a password of usual length.
#include <benchmark/benchmark.h>

#include "secrets/sealing.h"

namespace {

using kvt::secrets::DataKey;
using kvt::secrets::Place;

constexpr Place kPlace{"mail_accounts", 42};
constexpr const char* kPassword = "abcd efgh ijkl mnop";  // an application password

void BM_Open(benchmark::State& state) {
  const DataKey key = *DataKey::Random();
  const std::string stored = *kvt::secrets::Seal(key, kPassword, kPlace);
  for (auto _ : state) benchmark::DoNotOptimize(kvt::secrets::Open(key, stored, kPlace));
}
BENCHMARK(BM_Open);

void BM_Seal(benchmark::State& state) {
  const DataKey key = *DataKey::Random();
  for (auto _ : state) benchmark::DoNotOptimize(kvt::secrets::Seal(key, kPassword, kPlace));
}
BENCHMARK(BM_Seal);

}  // namespace

BENCHMARK_MAIN();
