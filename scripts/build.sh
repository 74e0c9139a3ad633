#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or
# $FOTRA_BUILD_DIR); FOTRA_BUILD_TARGETS, if set, names the only targets built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-image-formats-plugins libgl-dev fonts-noto-cjk libjpeg62-turbo-dev libisal-dev libseccomp-dev liblz4-dev "$@"
build=${FOTRA_BUILD_DIR:-build}
cmake -S . -B "$build" ${FOTRA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" ${FOTRA_BUILD_TARGETS:+--target $FOTRA_BUILD_TARGETS}
