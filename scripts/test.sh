#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in the normal build, then
# again under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer; last,
# the .deb is installed on a clean Debian root and started (scripts/check-package.sh).
# Usage: scripts/test.sh [--quick]   (--quick: the normal build only)
#
# The sound tier judges real-time output, so its tests run one at a time and nothing of ours
# competes with them but the sanitizer builds, which run at the lowest priority meanwhile (the
# audio threads are real-time where the system allows). The unit and gui tiers of the two
# sanitizer builds run side by side; the clean Debian root is made while the builds run.
source "$(dirname "$0")/common.sh"
quick=false
[[ "${1:-}" == "--quick" ]] && quick=true
$quick || require_root  # the package check at the end needs it: say so now
bash scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp"
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp"

configure() {  # build-dir sanitizer
  cmake -S . -B "$1" -DKELDRAVON_SANITIZER="$2" >/dev/null
}
tier() {  # build-dir label [ctest options]
  ctest --test-dir "$1" --output-on-failure -L "$2" "${@:3}"
}
stage() {  # what: prints when a stage begins, for the log of a long run
  echo "== $(date +%T) $*"
}

stage "normal build"
configure build ""
cmake --build build -j"$jobs"
stage "normal build: unit and gui tiers"
tier build 'unit|gui' -j"$jobs"

if ! $quick; then
  as_root true  # sudo asks for its password now, not from behind the builds
  # Each in a process group of its own, ended with the script. Only what the tests run is built
  # (no benchmark); a log is shown if its stage fails.
  setsid nice -n 19 bash -c 'set -e
    for build in asan:address tsan:thread; do
      cmake -S . -B "build-${build%:*}" -DKELDRAVON_SANITIZER="${build#*:}" >/dev/null
      cmake --build "build-${build%:*}" -j"$1" --target keldravon_tests
    done' _ "$jobs" >build/sanitizers.log 2>&1 &
  builds=$!
  setsid nice -n 19 bash scripts/check-package.sh --make-root >build/package-root.log 2>&1 &
  root=$!
  trap 'kill -- -"$builds" -"$root" 2>/dev/null || true' EXIT
fi

stage "normal build: sound tier"
tier build sound
$quick && exit 0

stage "sanitizer builds"
wait "$builds" || { cat build/sanitizers.log; exit 1; }
stage "sanitizer builds: unit and gui tiers"
tier build-asan 'unit|gui' -j"$jobs" >build/asan-tiers.log 2>&1 & asan=$!
tier build-tsan 'unit|gui' -j"$jobs" >build/tsan-tiers.log 2>&1 & tsan=$!
failed=false
wait "$asan" || { cat build/asan-tiers.log; failed=true; }
wait "$tsan" || { cat build/tsan-tiers.log; failed=true; }
$failed && exit 1
stage "AddressSanitizer: sound tier"
tier build-asan sound
stage "ThreadSanitizer: sound tier"
tier build-tsan sound

stage "package"
wait "$root" || { cat build/package-root.log; exit 1; }
bash scripts/check-package.sh
