#!/usr/bin/env bash
# The release tarball on systems that have none of quarrow's libraries:
# minimal Debian 12 and Debian 13 roots (debootstrap --variant=minbase, kept
# in QUARROW_TEST_ROOTS, default /var/cache/quarrow-test-roots, so that only
# the first run downloads them). In each, the tarball is unpacked, ldd must
# resolve every library (and every one but glibc's from the tarball's lib/),
# and quarrow, started in the root on a SQLite file, answers initialize, a
# select and an insert from curl on the host.
#   check_tarball.sh BUILD_DIR       (the tarball is made from BUILD_DIR/quarrow
#                                     by scripts/release.sh --from)
#   check_tarball.sh --tarball FILE  (an existing tarball)
set -uo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
mirror=http://deb.debian.org/debian
roots=${QUARROW_TEST_ROOTS:-/var/cache/quarrow-test-roots}

[[ $(id -u) == 0 ]] || { echo "not root: debootstrap and chroot need root, skipping the release test"; exit 77; }
for tool in debootstrap chroot curl patchelf flock; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh --release): skipping the release test"; exit 77; }
done

work=$(mktemp -d /tmp/quarrow-release-test.XXXXXX)
mounts=() pids=() unpacked=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  for d in "${unpacked[@]}"; do rm -rf "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
check() { # name, then the command that must succeed
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/  /' "$work/out" | tail -30
  fi
}
elapsed() { echo "$((SECONDS - $1)) s"; }

t0=$SECONDS
if [[ ${1:-} == --tarball ]]; then
  tarball=$(readlink -f "${2:?usage: check_tarball.sh --tarball FILE}")
else
  build=$(cd "${1:?usage: check_tarball.sh BUILD_DIR | --tarball FILE}" && pwd)
  "$source_dir/scripts/release.sh" --from "$build" --out "$work/dist" || { echo "FAIL scripts/release.sh"; exit 1; }
  tarball=$(ls "$work"/dist/quarrow-*-linux-x86_64.tar.gz)
fi
name=$(basename "$tarball" .tar.gz)
echo "tarball: $(basename "$tarball") ($(($(stat -c %s "$tarball") / 1024)) KiB), made in $(elapsed $t0)"

# One minimal root per release, made once; a second run finds it. The lock
# keeps two runs from making the same root together.
mkdir -p "$roots"
make_root() { # suite
  local suite=$1 dir="$roots/$1"
  exec 9>"$roots/.$suite.lock"
  flock 9
  if [[ ! -f $dir/.complete ]]; then
    if ! curl -sf -m 15 -o /dev/null "$mirror/dists/$suite/Release"; then
      echo "no network to $mirror: skipping the release test"; exit 77
    fi
    local t=$SECONDS
    rm -rf "$dir.partial"
    if ! debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" >"$work/debootstrap-$suite.log" 2>&1; then
      echo "FAIL debootstrap $suite"; tail -20 "$work/debootstrap-$suite.log"; exit 1
    fi
    rm -rf "$dir" && mv "$dir.partial" "$dir" && touch "$dir/.complete"
    echo "made the minimal $suite root in $(elapsed $t) ($(du -smx "$dir" 2>/dev/null | cut -f1) MB, $roots)"
  fi
  exec 9>&-
}

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
  done
}

# A root "has" a library when any file of that name is in it.
root_has_lib() { find "$1/usr/lib" "$1/lib" -name "$2*" -print -quit 2>/dev/null | grep -q .; }

rpc() { # port, JSON-RPC body: the answer's body
  curl -s -m 10 -u release:test-secret -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -d "$2" "http://127.0.0.1:$1/mcp"
}
call() { # port, tool, arguments
  rpc "$1" "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$2\",\"arguments\":$3}}"
}
contains() { [[ $1 == *"$2"* ]] || { echo "expected $2 in: $1"; return 1; }; }

for suite in bookworm trixie; do
  t=$SECONDS
  make_root "$suite"
  root="$roots/$suite"
  echo "== $suite ($(cat "$root/etc/debian_version")) =="
  check "$suite: the minimal root has none of the bundled database libraries" bash -c "
    for lib in libpq.so libsqlite3.so libmariadb.so libsodium.so libfmt.so libboost_json; do
      if find '$root/usr/lib' -name \"\$lib*\" | grep -q .; then echo \"\$lib is installed in the root\"; exit 1; fi
    done"

  dest="$root/opt/quarrow-test-$$"
  unpacked+=("$dest")
  mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest"
  inside="/opt/quarrow-test-$$/$name"
  check "$suite: the tarball holds the binary, its libraries, licences, examples and README" bash -c "
    cd '$dest/$name' && [[ -x bin/quarrow && -f examples/quarrow.service && -f examples/quarrow.env && -f README.md && -f licenses/quarrow.LICENSE ]] &&
    for lib in libpq5 libsqlite3-0 libmariadb3 libsodium23 libstdc++6; do
      [[ -s licenses/\$lib.copyright ]] || { echo \"no licenses/\$lib.copyright\"; exit 1; }
    done &&
    ! ls lib | grep -Eq '^(libc|libm|libpthread|libdl|librt|libresolv|ld-linux)[.-]'"

  chroot "$root" ldd "$inside/bin/quarrow" >"$work/ldd-$suite" 2>&1
  check "$suite: ldd finds every library" bash -c "
    cat '$work/ldd-$suite'; ! grep -q 'not found' '$work/ldd-$suite'"
  check "$suite: every library but glibc's comes from the tarball's lib/" bash -c "
    awk '\$2 == \"=>\" && index(\$3, \"$inside/bin/../lib/\") != 1 && index(\$3, \"$inside/lib/\") != 1 { print \$1, \$3 }' '$work/ldd-$suite' |
      grep -Ev '^(libc|libm|libpthread|libdl|librt|libresolv)\\.so' | { ! grep .; } || { cat '$work/ldd-$suite'; exit 1; }"

  # quarrow reads /proc for its own descriptors; the root gets the host's.
  if mount -t proc proc "$root/proc" 2>/dev/null; then mounts+=("$root/proc"); fi
  db_dir="$inside/data"
  mkdir -p "$root$db_dir"
  sqlite3 "$root$db_dir/release.db" \
    "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL); INSERT INTO notes VALUES (1, 'first');"
  port=$(free_port)
  chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/ \
    DATABASE_URL="sqlite://$db_dir/release.db?mode=rwc" HOST=127.0.0.1 PORT="$port" \
    BASIC_AUTH_USERNAME=release BASIC_AUTH_PASSWORD=test-secret NO_COLOR=1 \
    "$inside/bin/quarrow" >"$work/quarrow-$suite.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  up=0
  for _ in $(seq 100); do
    curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health" && { up=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  check "$suite: quarrow starts in the root and listens" bash -c "
    (( $up )) || { cat '$work/quarrow-$suite.log'; exit 1; }"
  if ((up)); then
    init=$(rpc "$port" '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"release-test","version":"1"}}}')
    check "$suite: initialize names the server" contains "$init" '"serverInfo":{"name":"quarrow"'
    sel=$(call "$port" db_select '{"schema":"main","table":"notes"}')
    check "$suite: db_select answers the row" contains "$sel" '"structuredContent":{"count":1,"rows":[{"body":"first","id":1}]}'
    ins=$(call "$port" db_insert '{"schema":"main","table":"notes","values":{"id":2,"body":"from '"$suite"'"}}')
    check "$suite: db_insert answers the stored row" contains "$ins" '"structuredContent":{"rows":[{"body":"from '"$suite"'","id":2}],"rows_affected":1}'
    check "$suite: the row is in the file" bash -c "
      [[ \$(sqlite3 '$root$db_dir/release.db' 'SELECT body FROM notes WHERE id = 2') == 'from $suite' ]]"
  fi
  kill -INT "$pid" 2>/dev/null
  stopped=0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || { stopped=1; break; }; sleep 0.1; done
  wait "$pid" 2>/dev/null; rc=$?
  check "$suite: SIGINT stops it with status 0" bash -c "(( $stopped && $rc == 0 )) || { echo 'rc=$rc'; cat '$work/quarrow-$suite.log'; exit 1; }"
  if [[ " ${mounts[*]} " == *" $root/proc "* ]]; then
    umount "$root/proc" && mounts=("${mounts[@]/$root\/proc/}")
  fi
  rm -rf "$dest"
  echo "$suite: $(elapsed $t)"
done

echo "release: $passed passed, $failed failed, $(elapsed $t0)"
((failed == 0))
