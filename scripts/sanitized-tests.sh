#!/usr/bin/env bash
# Runs every test of a sanitizer build (AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer). Every report goes to a file of its own, so a
# finding in any process counts, also in a daemon whose exit status the test
# does not look at; any report fails the run.
#   scripts/sanitized-tests.sh <build dir> [ctest arguments...]
set -uo pipefail

build=$(realpath "$1")
shift
reports="$build/sanitizer-reports"
rm -rf "$reports"
# World-writable: some tests run a child as nobody.
mkdir -p "$reports"
chmod 1777 "$reports"

export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

(cd "$build" && ctest "$@")
status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -ne 0 ]; then
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitized-tests: ${#found[@]} sanitizer report(s) in $reports" >&2
  exit 1
fi
exit $status
