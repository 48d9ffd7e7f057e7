#!/usr/bin/env bash
# Builds the release: an optimised, stripped quarrow in build-release, its
# Debian package, and a tarball that runs on any x86-64 Linux with glibc 2.36
# or newer without installing anything:
#   dist/quarrow-VERSION_ARCH.deb
#   dist/quarrow-VERSION-linux-x86_64.tar.gz   (quarrow-VERSION-linux-x86_64/ with
#     bin/quarrow, lib/ (every shared library it loads but glibc's own),
#     licenses/, examples/quarrow.service, examples/quarrow.env, README.md)
#   dist/quarrow-VERSION-linux-x86_64.debug     (the debug information, apart)
#
#   scripts/release.sh                  build, package, tar
#   scripts/release.sh --from BUILD_DIR --out DIR
#                                       only the tarball, from the quarrow of an
#                                       existing build (the release test uses it)
# Needs patchelf (scripts/install-deps.sh --release).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

from="" out="$root/dist"
while (($#)); do
  case $1 in
    --from) from=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/release.sh [--from BUILD_DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
for tool in patchelf ldd dpkg-query objcopy strip; do
  command -v "$tool" >/dev/null || { echo "release: $tool not found (scripts/install-deps.sh --release)" >&2; exit 1; }
done
version=$(sed -n 's/^project(quarrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
name="quarrow-$version-linux-x86_64"
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [[ -z $from ]]; then
  jobs=$(nproc)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARROW_TESTS=OFF >/dev/null
  ninja -C build-release -j "$jobs" quarrow
  from="$root/build-release"
  # The package, as the package test builds it (cpack strips the binary).
  rm -rf build-release/package
  (cd build-release && cpack -G DEB -B "$root/build-release/package" >/dev/null)
  cp build-release/package/quarrow_*.deb "$out/"
  echo "release: $out/$(basename build-release/package/quarrow_*.deb)"
fi
binary="$from/quarrow"
[[ -x $binary ]] || { echo "release: no quarrow in $from" >&2; exit 1; }

stage=$(mktemp -d /tmp/quarrow-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
top="$stage/$name"
mkdir -p "$top/bin" "$top/lib" "$top/licenses" "$top/examples"

# The binary without its debug information, which goes to a file of its own
# that gdb finds through the debug link.
cp "$binary" "$top/bin/quarrow"
objcopy --only-keep-debug "$top/bin/quarrow" "$out/$name.debug"
strip --strip-all "$top/bin/quarrow"
(cd "$out" && objcopy --add-gnu-debuglink="$name.debug" "$top/bin/quarrow")

# Every shared library the binary loads, but those of glibc itself (they
# belong to the system it runs on, and their versions must match each
# other): copied under their sonames, found through $ORIGIN.
mapfile -t needed < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
# Debian 12 merged /lib into /usr/lib; dpkg knows each file by one of its
# names: ask for all of them at once (dpkg-query is slow to start).
declare -A owner=()
candidates=()
for entry in "${needed[@]}"; do
  path=${entry#* } real=$(readlink -f "${entry#* }")
  candidates+=("$path" "$real" "${real#/usr}" "$(dirname "$path")/$(basename "$real")")
done
while IFS= read -r line; do
  owner[${line#*: }]=${line%%: *}
done < <(dpkg-query -S "${candidates[@]}" 2>/dev/null || true)
declare -A packages=()
for entry in "${needed[@]}"; do
  soname=${entry%% *} path=${entry#* }
  real=$(readlink -f "$path") pkg=""
  for p in "$path" "$real" "${real#/usr}" "$(dirname "$path")/$(basename "$real")"; do
    [[ -n $pkg ]] || pkg=${owner[$p]:-}
  done
  pkg=${pkg%%:*}
  case $pkg in
    libc6) continue ;;
    "") echo "release: no Debian package owns $path" >&2; exit 1 ;;
  esac
  cp -L "$path" "$top/lib/$soname"
  chmod 0644 "$top/lib/$soname"
  packages[$pkg]=1
done

# MariaDB Connector/C loads its authentication plugins (caching_sha2_password
# for MySQL 8, ed25519, ...) at run time from a directory it was built with;
# bin/quarrow's examples point MARIADB_PLUGIN_DIR at the bundled copy.
mariadb_plugins=/usr/lib/x86_64-linux-gnu/libmariadb3/plugin
if [[ -f $top/lib/libmariadb.so.3 && -d $mariadb_plugins ]]; then
  mkdir -p "$top/lib/mariadb/plugin"
  cp -L "$mariadb_plugins"/*.so "$top/lib/mariadb/plugin/"
  chmod 0644 "$top/lib/mariadb/plugin/"*.so
fi

# The binary looks in ../lib first (DT_RPATH, which also covers the
# libraries' own dependencies); each library looks next to itself.
patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$top/bin/quarrow"
for lib in "$top"/lib/*.so* "$top"/lib/mariadb/plugin/*.so; do
  [[ -f $lib ]] || continue
  case $lib in
    */mariadb/plugin/*) patchelf --set-rpath '$ORIGIN/../..' "$lib" ;;
    *) patchelf --set-rpath '$ORIGIN' "$lib" ;;
  esac
  strip --strip-unneeded "$lib"
done

# Each bundled library's Debian copyright file, and quarrow's own licence.
# Several packages of one source share a text: the tarball holds it once
# (hard links).
declare -A seen=()
for pkg in "${!packages[@]}"; do
  src="/usr/share/doc/$pkg/copyright"
  [[ -f $src ]] || { echo "release: no copyright file for $pkg ($src)" >&2; exit 1; }
  sum=$(sha256sum <"$src" | cut -d' ' -f1)
  if [[ -n ${seen[$sum]:-} ]]; then
    ln "${seen[$sum]}" "$top/licenses/$pkg.copyright"
  else
    cp -L "$src" "$top/licenses/$pkg.copyright"
    seen[$sum]="$top/licenses/$pkg.copyright"
  fi
done
cp LICENSE "$top/licenses/quarrow.LICENSE"

# The packaged unit and settings, adapted to where the tarball is unpacked.
sed -e 's#^ExecStart=/usr/bin/quarrow#ExecStart=/opt/quarrow/bin/quarrow#' \
  -e 's#^Documentation=.*#Documentation=file:///opt/quarrow/README.md#' \
  -e 's#^Environment=NO_COLOR=1#Environment=NO_COLOR=1 MARIADB_PLUGIN_DIR=/opt/quarrow/lib/mariadb/plugin#' \
  packaging/quarrow.service >"$top/examples/quarrow.service"
cp packaging/quarrow.env "$top/examples/quarrow.env"
cat >"$top/README.md" <<README
# quarrow $version for x86-64 Linux

quarrow lets MCP clients read and change one SQLite, PostgreSQL or
MySQL/MariaDB database through nine tools over HTTP with Basic authentication.

This build runs on any x86-64 Linux with glibc 2.36 or newer (Debian 12,
Ubuntu 22.10, RHEL 10 and later) without installing anything: \`lib/\` holds
every library it loads but glibc's own, found through the binary's RPATH.

    DATABASE_URL='sqlite:data.db?mode=rwc' \\
    BASIC_AUTH_USERNAME=mcp BASIC_AUTH_PASSWORD=change-me \\
      ./bin/quarrow

It listens on 127.0.0.1:8787 (HOST and PORT change that); clients call
POST /mcp. For MySQL 8 accounts that use caching_sha2_password, set
MARIADB_PLUGIN_DIR=\$PWD/lib/mariadb/plugin. Outside Debian and Ubuntu, name
the system's trusted CAs for TLS to the database when no CA is given in the
URL: SSL_CERT_FILE=/etc/pki/tls/certs/ca-bundle.crt (Fedora, RHEL).

- examples/quarrow.service: a systemd unit for the tree unpacked as
  /opt/quarrow, with its settings in /etc/quarrow/quarrow.env
  (examples/quarrow.env; values without quotes).
- licenses/: quarrow's licence (Apache-2.0) and the Debian copyright file of
  each bundled library.

Documentation: docs/how-to/install-release.md in the source tree.
README

tar --owner=0 --group=0 --numeric-owner --sort=name -C "$stage" -czf "$out/$name.tar.gz" "$name"
size=$(stat -c %s "$out/$name.tar.gz")
echo "release: $out/$name.tar.gz ($((size / 1024)) KiB, $(ls "$top/lib" | grep -c '\.so') bundled libraries)"
