#!/usr/bin/env bash
# Installs what quarrow needs, builds it and starts it on a small SQLite demo
# database (build/demo.db, created on first run). Settings come from the
# environment or a .env file as usual; DATABASE_URL defaults to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_TESTS=OFF >/dev/null
ninja -C build quarrow

if [[ ! -f build/demo.db ]]; then
  sqlite3 build/demo.db.tmp < scripts/demo.sql
  mv build/demo.db.tmp build/demo.db
fi
export DATABASE_URL="${DATABASE_URL:-sqlite://$(pwd)/build/demo.db}"
echo "quarrow: serving ${DATABASE_URL} on http://${HOST:-127.0.0.1}:${PORT:-8787}/mcp (Ctrl-C stops it)" >&2
exec ./build/quarrow
