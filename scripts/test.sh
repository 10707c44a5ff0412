#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in the normal build, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer; last,
# the .deb is installed on a clean Debian root and started (scripts/check-package.sh).
# Usage: scripts/test.sh [--quick]   (--quick: the normal build only)
source "$(dirname "$0")/common.sh"
[[ "${1:-}" == "--quick" ]] || require_root  # the package check at the end needs it: say so now
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {  # build-dir sanitizer
  cmake -S . -B "$1" -DKELDRAVON_SANITIZER="$2" >/dev/null
  cmake --build "$1" -j"$jobs"
  ctest --test-dir "$1" --output-on-failure -j"$jobs"
}

run_suite build ""
[[ "${1:-}" == "--quick" ]] && exit 0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan address
TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp" run_suite build-tsan thread
bash scripts/check-package.sh
