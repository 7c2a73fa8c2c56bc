#!/usr/bin/env bash
# Installs the interoperability check's npm packages, exactly as pinned in package-lock.json, into the folder
# given (default: this folder). CI runs it through the ctest fixture "local_backend_npm".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="${1:-$here}"
mkdir -p "$target"
if [ "$target" != "$here" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/interop.mjs" "$target/"
fi
cd "$target"
npm ci --no-audit --no-fund --loglevel=error
