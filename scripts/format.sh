#!/usr/bin/env bash
# Formats the C++ sources with .clang-format (clang-format 14), or with
# --check lists the files whose layout differs and exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
[[ -n $format ]] || { echo "scripts/format.sh: clang-format not found (scripts/install-deps.sh --test installs clang-format-14)" >&2; exit 1; }
mapfile -t files < <(git ls-files 'src/*.[ch]pp' 'tests/*.[ch]pp' 'cmake/*.hpp.in')
if [[ ${1:-} == --check ]]; then
  bad=0
  for f in "${files[@]}"; do
    if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then echo "needs formatting: $f"; bad=1; fi
  done
  exit "$bad"
fi
"$format" -i "${files[@]}"
