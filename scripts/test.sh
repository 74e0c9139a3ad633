#!/usr/bin/env bash
# Builds everything and runs every test suite (offscreen; no display needed),
# then builds the same suites with AddressSanitizer and UndefinedBehavior-
# Sanitizer into build-asan (or $FOTRA_ASAN_BUILD_DIR) and runs them again,
# and last the suites where threads meet with ThreadSanitizer
# (scripts/test-tsan.sh). FOTRA_SKIP_ASAN=1 stops after the first run,
# FOTRA_SKIP_TSAN=1 before the last.
set -euo pipefail
cd "$(dirname "$0")/.."
# desktop-file-validate and appstreamcli for the install check; libfuse3 for the slow share
bash scripts/build.sh desktop-file-utils appstream libfuse3-dev fuse3
(cd "${FOTRA_BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)")
if [ "${FOTRA_SKIP_ASAN:-0}" != 1 ]; then
  asan=${FOTRA_ASAN_BUILD_DIR:-build-asan}
  FOTRA_BUILD_DIR=$asan FOTRA_CMAKE_ARGS="${FOTRA_CMAKE_ARGS:-} -DFOTRA_ASAN=ON -DFOTRA_TSAN=OFF" bash scripts/build.sh desktop-file-utils appstream libfuse3-dev fuse3
  (cd "$asan" && ctest --output-on-failure -j"$(nproc)")
fi
if [ "${FOTRA_SKIP_ASAN:-0}" != 1 ] && [ "${FOTRA_SKIP_TSAN:-0}" != 1 ]; then
  bash scripts/test-tsan.sh
fi
