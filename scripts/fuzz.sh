#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shopt -s nullglob
targets=(fuzz/*.cpp)
((${#targets[@]})) || exit 0
# clang 16 can use libstdc++'s std::expected once it is told its concepts are complete.
flags="-fsanitize=fuzzer-no-link,address,undefined -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON -DQX_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="$flags" >/dev/null
names=()
for src in "${targets[@]}"; do names+=("fuzz_$(basename "$src" .cpp)"); done
# Only the fuzzers and what they link: the tests are covered by the other two builds.
cmake --build build-fuzz -j "$(nproc)" --target "${names[@]}"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus=build-fuzz/corpus-$name
  mkdir -p "$corpus"
  [[ -d fuzz/seeds/$name ]] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  build-fuzz/fuzz_"$name" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=64 \
    -print_final_stats=1 "$corpus"
done
