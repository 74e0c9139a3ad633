#!/usr/bin/env bash
# Builds the suites where threads meet (the loader, compact thumbnails, the
# stress run, decoding, the session cache and slow folders) with ThreadSanitizer into
# build-tsan (or $FOTRA_TSAN_BUILD_DIR) and runs them; FOTRA_TSAN_ALL=1 builds and runs
# every suite. Qt's own calls are left out of the checks by tests/tsan.supp,
# which CTest passes on.
set -euo pipefail
cd "$(dirname "$0")/.."
tsan=${FOTRA_TSAN_BUILD_DIR:-build-tsan}
suites=(tst_loader tst_compact tst_stress tst_decoding tst_cache tst_slow_folders)
if [ "${FOTRA_TSAN_ALL:-0}" = 1 ]; then
  FOTRA_BUILD_DIR=$tsan FOTRA_CMAKE_ARGS="${FOTRA_CMAKE_ARGS:-} -DFOTRA_TSAN=ON -DFOTRA_ASAN=OFF" bash scripts/build.sh desktop-file-utils appstream
  (cd "$tsan" && ctest --output-on-failure -j"$(nproc)")
else
  FOTRA_BUILD_DIR=$tsan FOTRA_BUILD_TARGETS="fotra-decoder ${suites[*]}" \
    FOTRA_CMAKE_ARGS="${FOTRA_CMAKE_ARGS:-} -DFOTRA_TSAN=ON -DFOTRA_ASAN=OFF" bash scripts/build.sh
  (cd "$tsan" && ctest --output-on-failure -j"$(nproc)" -R "^($(IFS='|'; echo "${suites[*]}"))\$")
fi
