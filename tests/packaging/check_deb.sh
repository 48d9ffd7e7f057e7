#!/usr/bin/env bash
# Builds the Debian package with cpack in the given build directory and checks
# what it holds: metadata, file list with owners and modes, maintainer scripts,
# and the unpacked tree (dpkg -x into a throwaway root).
#   check_deb.sh BUILD_DIR
set -uo pipefail
build="$(cd "${1:?usage: check_deb.sh BUILD_DIR}" && pwd)"
for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipping the package test"; exit 77; }
done

work=$(mktemp -d /tmp/quarrow-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # name, then the command that must succeed
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/  /' "$work/out" | tail -20
  fi
}
has() { grep -Eq -- "$2" "$1" || { echo "no line matching /$2/ in $1:"; cat "$1"; return 1; }; }
hasnt() { ! grep -Eq -- "$2" "$1" || { echo "unexpected line matching /$2/ in $1"; return 1; }; }

if ! (cd "$build" && cpack -G DEB -B "$work/out-deb" >"$work/cpack.log" 2>&1); then
  echo "FAIL cpack"; tail -30 "$work/cpack.log"
  echo "packaging: 0 passed, 1 failed"; exit 1
fi
debs=("$work"/out-deb/quarrow_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "FAIL expected one quarrow_*.deb, found: ${debs[*]}"; echo "packaging: 0 passed, 1 failed"; exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

dpkg-deb -I "$deb" >"$work/info"
dpkg-deb -c "$deb" >"$work/contents"
dpkg-deb -e "$deb" "$work/control"
dpkg -x "$deb" "$work/root"
arch=$(dpkg --print-architecture)

field() { sed -n "s/^ $1: //p" "$work/info"; }
depends_on() { # every named package appears in Depends
  local deps; deps=$(field Depends)
  for p in "$@"; do [[ ",$deps," =~ [,\ ]$p[\ ,\(] ]] || { echo "Depends lacks $p: $deps"; return 1; }; done
}
check "metadata: name, version, architecture" \
  bash -c "[[ '$(field Package)' == quarrow && '$(field Version)' == 0.1.0 && '$(field Architecture)' == $arch ]] || { cat '$work/info'; exit 1; }"
check "depends on the database and crypto runtime libraries" \
  depends_on libc6 libsqlite3-0 libpq5 libmariadb3 libsodium23
check "depends on a way to create the system user" has "$work/info" 'Depends:.*adduser \| passwd'

# File list: "perms owner/group size date time ./path"
entry() { awk -v p="./$1" '$6 == p { print $1, $2 }' "$work/contents"; }
is_entry() { local got; got=$(entry "$1"); [[ $got == "$2" ]] || { echo "$1: got '$got', want '$2'"; cat "$work/contents"; return 1; }; }
check "/usr/bin/quarrow is an executable owned by root" is_entry usr/bin/quarrow "-rwxr-xr-x root/root"
check "systemd unit in /lib/systemd/system" is_entry lib/systemd/system/quarrow.service "-rw-r--r-- root/root"
check "settings template is 0640 in the archive" is_entry etc/quarrow/quarrow.env "-rw-r----- root/root"
check "copyright file in /usr/share/doc/quarrow" is_entry usr/share/doc/quarrow/copyright "-rw-r--r-- root/root"
check "no files outside /usr, /lib and /etc" hasnt "$work/contents" ' \./(var|opt|home|tmp|usr/local)/'

# Control area.
check "quarrow.env is a conffile" has "$work/control/conffiles" '^/etc/quarrow/quarrow\.env$'
check "maintainer scripts are executable and parse" bash -c "
  for s in postinst prerm postrm; do
    [[ -x '$work/control/'\$s ]] || { echo \"\$s not executable\"; exit 1; }
    sh -n '$work/control/'\$s || exit 1
  done"
check "postinst creates the system user quarrow" has "$work/control/postinst" 'adduser --system .*quarrow|useradd --system'
check "postinst gives the settings to root:quarrow 0640" bash -c "
  grep -q 'chown root:quarrow /etc/quarrow /etc/quarrow/quarrow.env' '$work/control/postinst' &&
  grep -q 'chmod 0640 /etc/quarrow/quarrow.env' '$work/control/postinst'"

# postinst run against stubs: it must create group and user, fix the file
# owner and mode, and be safe to run twice (upgrade, reconfigure).
stubs="$work/stubs"; mkdir -p "$stubs" "$work/calls"
for cmd in getent addgroup adduser groupadd useradd chown chmod mkdir systemctl; do
  cat >"$stubs/$cmd" <<STUB
#!/bin/sh
echo "$cmd \$*" >>"$work/calls/log"
[ "$cmd" = getent ] && [ -f "$work/calls/\$1-\$2" ] && exit 0
[ "$cmd" = getent ] && exit 2
[ "$cmd" = addgroup ] || [ "$cmd" = groupadd ] && touch "$work/calls/group-quarrow"
[ "$cmd" = adduser ] || [ "$cmd" = useradd ] && touch "$work/calls/passwd-quarrow"
exit 0
STUB
  chmod +x "$stubs/$cmd"
done
run_postinst() { PATH="$stubs:/usr/bin:/bin" sh "$work/control/postinst" configure "$@"; }
check "postinst configure: user, group, state directory, owner and mode" bash -c "
  $(declare -f run_postinst); stubs='$stubs'; work='$work'
  run_postinst '' || exit 1
  grep -q '^addgroup --system quarrow' '$work/calls/log' &&
  grep -q '^adduser --system --ingroup quarrow' '$work/calls/log' &&
  grep -q '^chown root:quarrow /etc/quarrow /etc/quarrow/quarrow.env' '$work/calls/log' &&
  grep -q '^chmod 0640 /etc/quarrow/quarrow.env' '$work/calls/log' &&
  grep -q '^mkdir -p /var/lib/quarrow' '$work/calls/log' &&
  grep -q '^chown quarrow:quarrow /var/lib/quarrow' '$work/calls/log' || { cat '$work/calls/log'; exit 1; }"
check "postinst again: existing user and group are kept" bash -c "
  $(declare -f run_postinst); stubs='$stubs'; work='$work'
  : >'$work/calls/log'
  run_postinst 0.1.0 || exit 1
  ! grep -Eq '^(addgroup|adduser|groupadd|useradd) ' '$work/calls/log' || { cat '$work/calls/log'; exit 1; }"

# Unpacked tree.
unit="$work/root/lib/systemd/system/quarrow.service"
check "unit runs /usr/bin/quarrow as user quarrow" bash -c "
  grep -qx 'ExecStart=/usr/bin/quarrow' '$unit' && grep -qx 'User=quarrow' '$unit' && grep -qx 'Group=quarrow' '$unit'"
check "unit reads /etc/quarrow/quarrow.env and stops with SIGINT" bash -c "
  grep -qx 'EnvironmentFile=/etc/quarrow/quarrow.env' '$unit' && grep -qx 'KillSignal=SIGINT' '$unit'"
check "unit hardening and state directory" bash -c "
  for l in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
           StateDirectory=quarrow ReadWritePaths=-/var/lib/quarrow 'CapabilityBoundingSet=' \
           WantedBy=multi-user.target; do
    grep -qx -- \"\$l\" '$unit' || { echo \"missing: \$l\"; exit 1; }
  done"
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify accepts the unit" bash -c "
    sed 's#^ExecStart=/usr/bin/quarrow#ExecStart=$work/root/usr/bin/quarrow#' '$unit' >'$work/quarrow.service'
    out=\$(systemd-analyze verify '$work/quarrow.service' 2>&1 | grep -v -e 'EnvironmentFile' -e 'User' -e 'Failed to open' -e 'Unknown group' -e 'Unknown user'); [[ -z \$out ]] || { echo \"\$out\"; exit 1; }"
fi
copyright="$work/root/usr/share/doc/quarrow/copyright"
check "copyright file is machine-readable (DEP-5) and names Apache-2.0 for every file" bash -c "
  head -1 '$copyright' | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
  awk '/^Files: \\*\$/ { f = 1; next } f && /^License:/ { print \$2; exit }' '$copyright' | grep -qx Apache-2.0 &&
  grep -qx 'License: Apache-2.0' '$copyright' &&
  grep -q '/usr/share/common-licenses/Apache-2.0' '$copyright' || { cat '$copyright'; exit 1; }"
env_file="$work/root/etc/quarrow/quarrow.env"
check "settings template documents every setting, all commented out" bash -c "
  for v in DATABASE_URL HOST PORT LOG_LEVEL BASIC_AUTH_USERNAME BASIC_AUTH_PASSWORD; do
    grep -q \"^#\$v=\" '$env_file' || { echo \"no #\$v= line\"; exit 1; }
  done
  ! grep -Ev '^(#.*)?$' '$env_file'"
check "the packaged binary runs and reports a missing DATABASE_URL" bash -c "
  cd '$work' && out=\$(env -i PATH=/usr/bin:/bin '$work/root/usr/bin/quarrow' 2>&1); rc=\$?
  [[ \$rc == 1 && \$out == *'Error: DATABASE_URL is required'* ]] || { echo \"rc=\$rc: \$out\"; exit 1; }"
check "the packaged binary is stripped" bash -c "! readelf -S '$work/root/usr/bin/quarrow' | grep -Eq ' \\.(symtab|debug_info) '"

# The install step of docs/how-to/debian-package.md, in a copy of the minimal
# Debian 12 root that the release test keeps (tests/release/check_tarball.sh):
# apt-get installs the package and the libraries it depends on from
# deb.debian.org; then the binary must find every library and the package's
# user and settings file must be there.
roots=${QUARROW_TEST_ROOTS:-/var/cache/quarrow-test-roots}
page="$(cd "$(dirname "$0")/../.." && pwd)/docs/how-to/debian-package.md"
if [[ $(id -u) != 0 ]]; then
  echo "skip the package page's install step: not root"
elif [[ ! -f $roots/bookworm/.complete ]]; then
  echo "skip the package page's install step: no minimal Debian 12 root in $roots (the release test makes it)"
elif ! curl -sf -m 15 -o /dev/null http://deb.debian.org/debian/dists/bookworm/Release; then
  echo "skip the package page's install step: no network to deb.debian.org"
else
  block=$(awk -v b="<!-- debian package: begin" -v e="<!-- debian package: end" '
    index($0, b) == 1 { on = 1; next }
    index($0, e) == 1 { on = 0 }
    on && /^```/ { fence = !fence; next }
    on && fence { print }' "$page")
  install_line=$(grep '^apt-get install ' <<<"$block")
  check "the package page installs ./dist/$(basename "$deb") with apt-get" \
    test "$install_line" == "apt-get install ./dist/$(basename "$deb")"
  copy="$work/bookworm"
  cp -a --one-file-system "$roots/bookworm" "$copy"
  mkdir -p "$copy/tmp/page/dist" && cp "$deb" "$copy/tmp/page/dist/"
  mounted=0
  mount -t proc proc "$copy/proc" 2>/dev/null && mounted=1
  trap '((mounted)) && umount "$copy/proc"; rm -rf "$work"' EXIT
  check "the package page's apt-get install line installs the package in a minimal Debian 12" \
    chroot "$copy" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    /bin/bash -e -c "cd /tmp/page && $install_line -y -q"
  check "installed: the binary finds every library, the user, the settings file root:quarrow 0640" bash -c "
    chroot '$copy' dpkg -s quarrow | grep -qx 'Status: install ok installed' &&
    ! chroot '$copy' ldd /usr/bin/quarrow | grep 'not found' &&
    chroot '$copy' getent passwd quarrow &&
    [[ \$(chroot '$copy' stat -c '%U:%G %a' /etc/quarrow/quarrow.env) == 'root:quarrow 640' ]] &&
    [[ -f '$copy/usr/share/doc/quarrow/copyright' ]]"
  check "installed: quarrow runs and asks for DATABASE_URL" bash -c "
    out=\$(chroot '$copy' /usr/bin/env -i PATH=/usr/bin:/bin /usr/bin/quarrow 2>&1); rc=\$?
    [[ \$rc == 1 && \$out == *'Error: DATABASE_URL is required'* ]] || { echo \"rc=\$rc: \$out\"; exit 1; }"
  if ((mounted)); then umount "$copy/proc" && mounted=0; fi
fi

echo "packaging: $passed passed, $failed failed"
((failed == 0))
