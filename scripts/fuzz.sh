#!/usr/bin/env bash
# Fuzzes the picture codecs with libFuzzer for N minutes (default 10), built
# with clang, AddressSanitizer and UBSan into build-fuzz/. The target is
# fuzz_decoder (every codec, seeded by tst_bad_pictures) or fuzz_jpeg_dc (the
# DC decoder of progressive thumbnails, seeded by tst_jpeg with a file of
# each scan script and sampling) or fuzz_answer (the viewer's reading and
# checking of a helper's answers, seeded with one answer of each kind). The corpus starts from the seeds and grows
# in build-fuzz/corpus/ (corpus-TARGET/ for other targets); crashes land in
# build-fuzz/findings/. Not part of CI.
#   bash scripts/fuzz.sh [minutes] [jobs] [target]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
jobs=${2:-$(nproc)}
target=${3:-fuzz_decoder}
case "$target" in
  fuzz_decoder) seeder=tst_bad_pictures corpus=corpus seeds=seeds dir=decoding/helper ;;
  fuzz_jpeg_dc) seeder=tst_jpeg corpus=corpus-jpeg-dc seeds=seeds-jpeg-dc dir=decoding/helper ;;
  fuzz_answer) seeder= corpus=corpus-answer seeds=seeds-answer dir=decoding ;;
  *) echo "unknown target $target (fuzz_decoder, fuzz_jpeg_dc or fuzz_answer)" >&2; exit 2 ;;
esac
bash scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-image-formats-plugins libgl-dev libjpeg62-turbo-dev \
  libisal-dev libseccomp-dev clang libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFOTRA_ASAN=ON -DFOTRA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "$target" -j"$(nproc)" >/dev/null
mkdir -p "build-fuzz/$corpus" build-fuzz/findings "build-fuzz/$seeds"
if [ -n "$seeder" ]; then
  # The seeds come from the plain build: they need no sanitizer, and the
  # viewer's code the test suites link does not build with every clang.
  build=${FOTRA_BUILD_DIR:-build}
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" --target "$seeder" -j"$(nproc)" >/dev/null
  QT_QPA_PLATFORM=offscreen "$build/tests/$seeder" --write-seeds "build-fuzz/$seeds" >/dev/null
else
  # One answer of each kind to request 7 (version 4), no descriptor, box
  # 129 for the thumbnail: Size 100x80, Done, Refused with a message; and
  # two Done answers to a request for two thumbnails.
  answer() { printf '\x04\x00\x00\x00\x07\x00\x00\x00'"$1"; head -c "$2" /dev/zero; }
  { printf '\x00\x10\x02'; answer '\x01\x00\x00\x00\x64\x00\x00\x00\x50\x00\x00\x00' 240; } >"build-fuzz/$seeds/size"
  { printf '\x00\xa0\x14'; answer '\x02\x00\x00\x00\x64\x00\x00\x00\x50\x00\x00\x00' 240; } >"build-fuzz/$seeds/done"
  { printf '\x08\xa0\x14'; for k in 1 2; do answer '\x02\x00\x00\x00\x64\x00\x00\x00\x50\x00\x00\x00' 240; done; } \
    >"build-fuzz/$seeds/done-two"
  { printf '\x00\xa0\x02'; answer '\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00cannot decode' 227; } \
    >"build-fuzz/$seeds/refused"
fi
cd build-fuzz/findings
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  "../$dir/$target" "../$corpus" "../$seeds" -max_total_time=$((minutes * 60)) -jobs="$jobs" -workers="$jobs" \
  -rss_limit_mb=4096 -timeout=30 -max_len=1048576 -print_final_stats=1
