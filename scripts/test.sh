#!/usr/bin/env bash
# Installs what the tests need, builds quarrow, starts throwaway PostgreSQL and
# MariaDB servers on 127.0.0.1, runs every test under CTest, then again in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer and in one with
# ThreadSanitizer, and runs each fuzzer for a short while. The servers are
# stopped by PID on the way out, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh --test --ha

jobs=$(nproc)
# Clones in other folders share ccache's objects: paths are taken relative to
# the checkout, and the working directory is left out of the key.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_TESTS=ON -DQUARROW_WERROR=ON >/dev/null
ninja -C build -j "$jobs"

state=$(mktemp -d /tmp/quarrow-test-servers.XXXXXX)
export QUARROW_TEST_STATE="$state"
cleanup() { "$root/scripts/test-servers.sh" stop || true; rm -rf "$state"; }
trap cleanup EXIT
./scripts/test-servers.sh start
eval "$(./scripts/test-servers.sh env)"

# CTest shows a skipped test only as "***Skipped": print what it said.
show_skipped() {
  [[ -f "$1" ]] || return 0
  awk '
    /<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); skipped = 0 }
    /<skipped/ { skipped = 1 }
    /<system-out>/ && skipped { out = 1; sub(/.*<system-out>/, "") }
    out {
      line = $0; done = sub(/<\/system-out>.*/, "", line)
      gsub(/&lt;/, "<", line); gsub(/&gt;/, ">", line); gsub(/&quot;/, "\"", line); gsub(/&amp;/, "\\&", line)
      if (line != "") print "skipped " name ": " line
      if (done) out = 0
    }' "$1"
}

status=0
echo "== tests (RelWithDebInfo build) =="
# Codex, opencode, Copilot CLI and Continue (label hosts, 1.1 GB from npm) only on request: ctest -L hosts.
# Schemas of ten thousand tables (label bigschema, one to four minutes, alone) run here only.
# The release tarball (label release) runs in minimal Debian 12 and 13 roots, made by the
# first run (about five minutes, from deb.debian.org) and kept in /var/cache/quarrow-test-roots.
# The high-availability clusters (label ha, about four minutes, alone) run here only.
(cd build && ctest --output-on-failure -j 2 -LE hosts --output-junit "$root/build/ctest-results.xml") || status=1
show_skipped "$root/build/ctest-results.xml"

# The load and fault tests (label reliability) and the documentation tests (label
# docs, Node.js) run in the optimised build only.
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build) =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARROW_SANITIZE=ON >/dev/null
ninja -C build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j 2 -LE 'clients|hosts|docs|reliability|bigschema|ha' --output-junit "$root/build-asan/ctest-results.xml") || status=1
show_skipped "$root/build-asan/ctest-results.xml"

# ---- ThreadSanitizer: the whole suite but the Node.js clients and documentation, the package and
# the load and fault tests (their timings are for an optimised build)
echo "== tests (ThreadSanitizer build) =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARROW_SANITIZE=thread >/dev/null
ninja -C build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j 2 -LE 'clients|hosts|docs|packaging|reliability|bigschema|ha') || status=1

# ---- libFuzzer harnesses (clang 14): 20 s each on the seed corpus
echo "== fuzzing (20 s per harness) =="
QUARROW_FUZZ_JOBS="$jobs" ./scripts/fuzz.sh 20 || status=1

exit $status
