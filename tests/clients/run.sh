#!/usr/bin/env bash
# CTest entry of the MCP SDK client test: installs the locked npm packages when
# they are missing, then runs the test against the given quarrow binary.
# Exits 77 (CTest skip) when Node.js or npm is not available.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:?usage: run.sh path/to/quarrow}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm not found: skipping the MCP SDK client test"
  exit 77
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if (( major < 20 )); then
  echo "Node.js $(node --version) is older than 20: skipping the MCP SDK client test"
  exit 77
fi
cd "$here"
if [[ ! -d node_modules/@modelcontextprotocol/sdk ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node sdk_client_test.mjs "$binary"
