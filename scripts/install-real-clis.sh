#!/usr/bin/env bash
# Installs the real provider CLIs the tests under tests/real/ drive, at pinned versions, inside the
# build tree (never globally). Cheap when the pinned versions are already there.
# Usage: scripts/install-real-clis.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

CODEX_VERSION=0.171.0
CLAUDE_VERSION=2.1.346
DIR="${1:-build}/real-clis"

installed() { # package version
  local manifest="$DIR/node_modules/$1/package.json"
  [[ -f "$manifest" ]] && grep -q "\"version\": *\"$2\"" "$manifest"
}

if installed @openai/codex "$CODEX_VERSION" && installed @anthropic-ai/claude-code "$CLAUDE_VERSION" &&
  [[ -x "$DIR/node_modules/.bin/codex" && -x "$DIR/node_modules/.bin/claude" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  echo "install-real-clis: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$DIR"
echo "Installing @openai/codex@$CODEX_VERSION and @anthropic-ai/claude-code@$CLAUDE_VERSION into $DIR"
npm install --prefix "$DIR" --no-audit --no-fund --loglevel=error \
  "@openai/codex@$CODEX_VERSION" "@anthropic-ai/claude-code@$CLAUDE_VERSION"
installed @openai/codex "$CODEX_VERSION" && installed @anthropic-ai/claude-code "$CLAUDE_VERSION" || {
  echo "install-real-clis: the pinned versions are not in $DIR after npm install" >&2
  exit 1
}
