#!/usr/bin/env bash
# The release tarball on systems that have none of quarrow's libraries:
# minimal Debian 12 and Debian 13 roots (debootstrap --variant=minbase, kept
# in QUARROW_TEST_ROOTS, default /var/cache/quarrow-test-roots, so that only
# the first run downloads them). In each, the tarball is unpacked, ldd must
# resolve every library (and every one but glibc's from the tarball's lib/),
# and quarrow, started in the root on a SQLite file, answers initialize, a
# select and an insert from curl on the host. Then, in the Debian 12 root,
# the commands of docs/how-to/install-release.md (run, call, service set-up)
# and the settings examples of docs/how-to/debian-package.md, loaded as
# systemd loads the settings file.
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
  # (Debian 13's apt brings libsqlite3 into even a minimal root: the next
  # checks show that the tarball's own is the one loaded.)
  check "$suite: the minimal root has none of the bundled database libraries" bash -c "
    for lib in libpq.so libmariadb.so libsodium.so libfmt.so libboost_json libboost_url; do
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

# ---- The documentation's commands (docs/how-to/install-release.md and the
# settings examples of docs/how-to/debian-package.md), in the Debian 12 root.
# The fenced block between "<!-- NAME: begin" and "<!-- NAME: end" of a page.
doc_block() { # page, name
  awk -v b="<!-- $2: begin" -v e="<!-- $2: end" '
    index($0, b) == 1 { on = 1; next }
    index($0, e) == 1 { on = 0 }
    on && /^```/ { fence = !fence; next }
    on && fence { print }' "$source_dir/$1"
}
# Every block of that name, separated by a line "----".
doc_blocks() {
  awk -v b="<!-- $2: begin" -v e="<!-- $2: end" '
    index($0, b) == 1 { on = 1; if (n++) print "----"; next }
    index($0, e) == 1 { on = 0 }
    on && /^```/ { fence = !fence; next }
    on && fence { print }' "$source_dir/$1"
}
# systemd's EnvironmentFile= reading of a file of unquoted NAME=value lines:
# blank lines and lines starting with # or ; are skipped, the value is the
# rest of the line with the blanks around it removed. One NAME=value per
# output line.
load_env_file() {
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$1" | grep -Ev '^([#;]|$)' |
    sed -E 's/^([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=[[:space:]]*/\1=/'
}
# The rules of packaging/quarrow.env: NAME=value, no quotes, no blanks around
# "=" or in the value, known names only.
env_rules() { # file
  local line bad=0
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    if [[ ! $line =~ ^(DATABASE_URL|HOST|PORT|LOG_LEVEL|BASIC_AUTH_USERNAME|BASIC_AUTH_PASSWORD|MARIADB_PLUGIN_DIR)=[^[:space:]\"\']+$ ]]; then
      echo "against the settings file's rules: $line"; bad=1
    fi
  done <"$1"
  return $bad
}

echo "== documentation =="
t=$SECONDS
root="$roots/bookworm"
page=docs/how-to/install-release.md
version=${name#quarrow-}; version=${version%-linux-x86_64}
doc_block $page "install-release run" | sed "s/quarrow-0\.1\.0-linux-x86_64/$name/g" >"$work/run.sh"
check "$page: the run block unpacks and starts bin/quarrow" bash -c "
  grep -q 'tar -xzf $name.tar.gz' '$work/run.sh' && grep -q './bin/quarrow' '$work/run.sh' || { cat '$work/run.sh'; exit 1; }"
page_dir="/tmp/quarrow-page-$$"
unpacked+=("$root$page_dir")
mkdir -p "$root$page_dir" && cp "$tarball" "$root$page_dir/"
if mount -t proc proc "$root/proc" 2>/dev/null; then mounts+=("$root/proc"); fi
port=$(free_port)
# bash runs the block's last command (quarrow) in its own process.
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/ PORT="$port" NO_COLOR=1 \
  /bin/bash -c "cd $page_dir && exec /bin/bash -e" <"$work/run.sh" >"$work/run.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done
doc_block $page "install-release call" >"$work/call.txt"
expected=$(sed -n 's/^# //p' "$work/call.txt")
grep -v '^#' "$work/call.txt" | sed "s#127.0.0.1:8787#127.0.0.1:$port#" >"$work/call.sh"
got=$(bash "$work/call.sh" 2>&1)
check "$page: the curl call prints what the page shows" bash -c "
  [[ \"\$1\" == \"\$2\" ]] || { echo \"page: \$1\"; echo \"got:  \$2\"; cat '$work/run.log'; exit 1; }" _ "$expected" "$got"
# The block's bash started quarrow as its child: stop that one by its id.
server=$(pgrep -P "$pid" -x quarrow || echo "$pid")
pids+=("$server")
kill -INT "$server" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
check "$page: quarrow made its SQLite file in the unpacked tree" test -f "$root$page_dir/$name/data.db"
rm -rf "$root$page_dir"
if [[ " ${mounts[*]} " == *" $root/proc "* ]]; then
  umount "$root/proc" && mounts=("${mounts[@]/$root\/proc/}")
fi

# The service block in a copy of the root (it adds a user and files).
copy="$work/bookworm-service"
cp -a --one-file-system "$root" "$copy"
cp "$tarball" "$copy/tmp/"
doc_block $page "install-release service" | sed "s/quarrow-0\.1\.0-linux-x86_64/$name/g" >"$work/service.sh"
check "$page: the service block runs as written" \
  chroot "$copy" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -e -x -c "cd /tmp
$(cat "$work/service.sh")"
check "$page: user, settings file (root:quarrow 0640), unit and tree in place" bash -c "
  chroot '$copy' getent passwd quarrow && chroot '$copy' getent group quarrow &&
  [[ \$(chroot '$copy' stat -c '%U:%G %a' /etc/quarrow/quarrow.env) == 'root:quarrow 640' ]] &&
  [[ \$(chroot '$copy' stat -c '%U:%G %a' /etc/quarrow) == 'root:quarrow 750' ]] &&
  [[ -f '$copy/etc/systemd/system/quarrow.service' ]] && chroot '$copy' test -x /opt/quarrow/bin/quarrow"
if command -v systemd-analyze >/dev/null; then
  unit="$copy/etc/systemd/system/quarrow.service"
  check "$page: systemd-analyze verify accepts the example unit" bash -c "
    sed 's#^ExecStart=/opt/quarrow/bin/quarrow#ExecStart=$copy/opt/$name/bin/quarrow#' '$unit' >'$work/quarrow.service'
    out=\$(systemd-analyze verify '$work/quarrow.service' 2>&1 | grep -v -e 'EnvironmentFile' -e 'User' -e 'Failed to open' -e 'Unknown group' -e 'Unknown user'); [[ -z \$out ]] || { echo \"\$out\"; exit 1; }"
fi

# The settings examples of the package page: each one by the file's rules,
# the first one loaded as systemd loads /etc/quarrow/quarrow.env and started
# as the unit starts quarrow (its user, working directory and Environment=).
page=docs/how-to/debian-package.md
doc_blocks $page "env-file example" >"$work/examples"
n=$(grep -c '^----$' "$work/examples"); n=$((n + 1))
check_examples() {
  (( n >= 2 )) || { echo "fewer than two examples"; return 1; }
  csplit -s -z -f "$work/example." "$work/examples" '/^----$/' '{*}' || return 1
  local f
  for f in "$work"/example.*; do
    sed -i '/^----$/d' "$f"
    env_rules "$f" || return 1
  done
  env_rules "$source_dir/packaging/quarrow.env"
}
check "$page: $n settings examples, each by the settings file's rules" check_examples
awk '/^----$/ { exit } { print }' "$work/examples" >"$copy/etc/quarrow/quarrow.env"
install -d -m 0750 "$copy/var/lib/quarrow" && chroot "$copy" chown quarrow:quarrow /var/lib/quarrow
unit="$copy/etc/systemd/system/quarrow.service"
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit" | tr ' ' '\n')
mapfile -t file_env < <(load_env_file "$copy/etc/quarrow/quarrow.env")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit") group=$(sed -n 's/^Group=//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
port=$(free_port)
if mount -t proc proc "$copy/proc" 2>/dev/null; then mounts+=("$copy/proc"); fi
chroot --userspec="$user:$group" "$copy" /usr/bin/env -i -C "$workdir" PATH=/usr/bin:/bin \
  "${unit_env[@]}" "${file_env[@]}" PORT="$port" $exec_start >"$work/service.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done
got=$(curl -s -m 10 -u mcp:change-me -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"db_refresh_schema","arguments":{}}}' \
  "http://127.0.0.1:$port/mcp")
check "$page: quarrow started as the unit would, on the first example's settings, answers" bash -c "
  [[ \$1 == *'\"isError\":false'* ]] || { echo \"\$1\"; cat '$work/service.log'; exit 1; }" _ "$got"
check "$page: the SQLite file is the quarrow user's, in /var/lib/quarrow" bash -c "
  [[ \$(chroot '$copy' stat -c %U /var/lib/quarrow/data.db) == quarrow ]]"
kill -INT "$pid" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
echo "documentation: $(elapsed $t)"

echo "release: $passed passed, $failed failed, $(elapsed $t0)"
((failed == 0))
