#!/usr/bin/env bash
# A long fuzzing campaign for one target that keeps what it finds:
#   bash scripts/fuzz.sh TARGET SECONDS     e.g. bash scripts/fuzz.sh http_request_fuzz 600
# The corpus grows in .fuzz/TARGET/corpus (started from the seeds in tests/fuzz/corpus/TARGET);
# crashes land in .fuzz/TARGET/crashes. Copy a crash into tests/fuzz/corpus/TARGET once its bug
# is fixed, so that every later run tries it again.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# != 2)); then
  echo "usage: $0 TARGET SECONDS (targets: $(cd tests/fuzz && ls ./*_fuzz.cpp | sed 's|./||; s|\.cpp||' | tr '\n' ' '))" >&2
  exit 2
fi
target=$1 seconds=$2
if [[ ! -f tests/fuzz/$target.cpp ]]; then
  echo "no fuzz target named $target in tests/fuzz" >&2
  exit 2
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKVT_FUZZ=ON -DKVT_CONSOLE=OFF -DKVT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j2 --target "$target"

work=.fuzz/$target
mkdir -p "$work/corpus" "$work/crashes"
seeds=tests/fuzz/corpus/$target
dict=()
if [[ -f tests/fuzz/$target.dict ]]; then dict=(-dict="tests/fuzz/$target.dict"); fi

status=0
"build-fuzz/tests/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds" || status=$?

# Keeps the corpus small: only the inputs that add coverage stay.
merged=$work/corpus.merged
rm -rf "$merged" && mkdir -p "$merged"
"build-fuzz/tests/fuzz/$target" -merge=1 -rss_limit_mb=2048 "$merged" "$work/corpus" 2>/dev/null
rm -rf "$work/corpus" && mv "$merged" "$work/corpus"
echo "corpus: $(find "$work/corpus" -type f | wc -l) inputs in $work/corpus; crashes: $(find "$work/crashes" -type f | wc -l) in $work/crashes"
exit "$status"
