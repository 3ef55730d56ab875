#!/usr/bin/env bash
# Installs the browser driver the dashboard page tests use (playwright-core, pinned) inside the build
# tree (never globally). The browser itself is Debian's chromium (scripts/install-deps.sh).
# Cheap when the pinned version is already there.
# Usage: scripts/install-browser-tools.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

PLAYWRIGHT_VERSION=1.66.0
DIR="${1:-build}/browser-tools"
manifest="$DIR/node_modules/playwright-core/package.json"

if [[ -f "$manifest" ]] && grep -q "\"version\": *\"$PLAYWRIGHT_VERSION\"" "$manifest"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-browser-tools: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$DIR"
echo "Installing playwright-core@$PLAYWRIGHT_VERSION into $DIR"
# The package's install step would download browsers of its own; Debian's chromium is used instead.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$DIR" --no-audit --no-fund --loglevel=error \
  "playwright-core@$PLAYWRIGHT_VERSION"
grep -q "\"version\": *\"$PLAYWRIGHT_VERSION\"" "$manifest" || {
  echo "install-browser-tools: playwright-core $PLAYWRIGHT_VERSION is not in $DIR after npm install" >&2
  exit 1
}
