#!/usr/bin/env bash
# Fuzzes the picture codecs with libFuzzer for N minutes (default 10), built
# with clang, AddressSanitizer and UBSan into build-fuzz/. The corpus starts
# from the test suite's seed pictures and grows in build-fuzz/corpus/;
# crashes land in build-fuzz/findings/. Not part of CI.
#   bash scripts/fuzz.sh [minutes] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
jobs=${2:-$(nproc)}
bash scripts/deps.sh cmake make pkg-config qt6-base-dev qt6-image-formats-plugins libgl-dev libjpeg62-turbo-dev \
  libpng-dev libseccomp-dev clang libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFOTRA_ASAN=ON -DFOTRA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_decoder tst_bad_pictures -j"$(nproc)" >/dev/null
mkdir -p build-fuzz/corpus build-fuzz/findings build-fuzz/seeds
QT_QPA_PLATFORM=offscreen build-fuzz/tests/tst_bad_pictures --write-seeds build-fuzz/seeds >/dev/null
cd build-fuzz/findings
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  ../decoding/fuzz_decoder ../corpus ../seeds -max_total_time=$((minutes * 60)) -jobs="$jobs" -workers="$jobs" \
  -rss_limit_mb=4096 -timeout=30 -max_len=1048576 -print_final_stats=1
