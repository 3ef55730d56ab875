#!/usr/bin/env bash
# Installs what building and running Vantle needs; with --test also what only the tests need
# (GoogleTest, Chromium, clang, clang-format, Python for the fake CLIs, Node.js and npm for the
# page tests and the real provider CLIs). Cheap when everything is present.
# Usage: scripts/install-deps.sh [--test]
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libre2-dev libicu-dev
  libboost-dev libzip-dev libminizip-dev zlib1g-dev libsimdjson-dev
)
if [[ "${1:-}" == --test ]]; then
  PACKAGES+=(libgtest-dev libgmock-dev python3 clang-format clang chromium libcpp-httplib-dev)
  # Node.js and npm may come from another repository whose nodejs package bundles npm and
  # conflicts with Debian's npm: ask for them only when the commands are absent.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
