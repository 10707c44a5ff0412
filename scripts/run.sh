#!/usr/bin/env bash
# Installs what is missing, builds, and starts the instrument.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build --target keldravon -j"$(nproc)"
exec ./build/keldravon
