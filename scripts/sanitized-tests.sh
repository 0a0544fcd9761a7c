#!/usr/bin/env bash
# Runs every test of a sanitizer build (AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer). Every report goes to a file of its own, so a
# finding in any process counts, also in a daemon whose exit status the test
# does not look at; any finding fails the run.
#   scripts/sanitized-tests.sh <build dir> [ctest arguments...]
set -uo pipefail

build=$(realpath "$1")
shift
reports="$build/sanitizer-reports"
rm -rf "$reports"
# World-writable: some tests run a child as nobody.
mkdir -p "$reports"
chmod 1777 "$reports"

# log_exe_name: a report's file names the program that wrote it.
export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1"

(cd "$build" && ctest "$@")
status=$?

shopt -s nullglob
findings=()
for f in "$reports"/*; do
  # A process killed (by a test, on purpose or in its tear-down) during its
  # exit-time leak check leaves a report that is empty or holds only the
  # checker's word that the dying process's threads are gone: no finding.
  if grep -Eqv '^(==[^=]+)?==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$f"; then
    findings+=("$f")
  else
    echo "sanitized-tests: $(basename "$f"): leak check cut short by a kill" >&2
  fi
done
if [ ${#findings[@]} -ne 0 ]; then
  for f in "${findings[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitized-tests: ${#findings[@]} sanitizer report(s) in $reports" >&2
  exit 1
fi
exit $status
