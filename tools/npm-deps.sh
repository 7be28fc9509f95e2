#!/usr/bin/env bash
# tools/npm-deps.sh DIR - installs the npm packages of tests/e2e/node into
# DIR/node_modules, exactly as its package-lock.json names them. Does
# nothing when they are there already. Without npm, or when the registry
# cannot be reached, it says so and fails in CI (CI=true); elsewhere the
# tests that need the packages are skipped.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
src=$here/tests/e2e/node
dir=${1:?usage: tools/npm-deps.sh DIR}

fail() {
    echo "npm-deps.sh: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 0
}

command -v npm >/dev/null 2>&1 || fail "npm is missing (tools/deps.sh run test installs it)"
mkdir -p "$dir" || fail "cannot create $dir"
if cmp -s "$src/package-lock.json" "$dir/package-lock.json" && [ -d "$dir/node_modules" ]; then
    exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/" || fail "cannot copy into $dir"
echo "npm-deps.sh: npm ci in $dir"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    { rm -f "$dir/package-lock.json"; fail "npm ci failed in $dir"; }
