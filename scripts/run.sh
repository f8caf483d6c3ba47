#!/usr/bin/env bash
# Sets up the machine, builds, and starts the viewer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DLUMORA_TESTS=OFF -DLUMORA_BENCH=OFF
exec build/bin/t590
