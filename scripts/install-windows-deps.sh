#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need, and builds the libraries that Debian
# ships for Linux only into one prefix of Windows static libraries.
#
# Usage: scripts/install-windows-deps.sh [PREFIX]   (default: build-windows/deps)
#
# - Debian packages: the mingw-w64 compilers with posix threads (the -win32 flavour has no
#   std::thread), zlib for mingw, wine (the tests run under it), Xvfb (message boxes need a display)
#   and dpkg-dev (apt-get source unpacks with it).
# - From Debian's own source packages, built with mingw into PREFIX: RE2 and libzip (static), the
#   minizip reader from zlib's sources, and GoogleTest from /usr/src/googletest (package googletest).
#   The source line for apt lives in PREFIX/apt with its own state folder: the machine's apt sources
#   are not touched. Header-only libraries (nlohmann-json, fmt, Boost) are linked into PREFIX/include
#   from the Linux packages, so the cross-build never sees the Linux /usr/include.
# Each library is built once: PREFIX/stamps records what is done, so a second run is cheap.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${1:-$ROOT/build-windows/deps}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
JOBS=${JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine xvfb xauth
  dpkg-dev cmake ninja-build ccache googletest nlohmann-json3-dev libfmt-dev libboost-dev
  unicode-data python3 python3-six perl)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

STAMPS=$PREFIX/stamps
SRC=$PREFIX/src
mkdir -p "$STAMPS" "$SRC" "$PREFIX/include" "$PREFIX/lib"

# Header-only libraries, seen through the prefix.
for h in nlohmann fmt boost simdjson.h; do
  [[ -e $PREFIX/include/$h ]] || ln -s "/usr/include/$h" "$PREFIX/include/$h"
done

# A private apt configuration that knows the source packages of the machine's own Debian mirror.
APT=$PREFIX/apt
apt_private() {
  apt-get -o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/sources.list.d" \
    -o Dir::State="$APT/state" -o Dir::State::status=/var/lib/dpkg/status -o Dir::Cache="$APT/cache" -o Debug::NoLocking=1 -qq "$@"
}
fetch_sources() {
  mkdir -p "$APT/sources.list.d" "$APT/state/lists/partial" "$APT/cache/archives/partial"
  if [[ ! -s $APT/sources.list.d/debian-src.sources ]]; then
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The stanzas of the machine's sources that carry the release itself, as source stanzas.
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk -v rel="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
        $0 ~ ("Suites:[^\n]*[ :]" rel "([ \n]|$)") && $0 ~ /Types:[^\n]*deb/ {
          sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done >"$APT/sources.list.d/debian-src.sources"
    if [[ -f /etc/apt/sources.list ]]; then
      awk -v rel="$codename" '$1 == "deb" && $3 == rel { $1 = "deb-src"; print }' /etc/apt/sources.list >"$APT/sources.list"
    fi
    touch "$APT/sources.list"
  fi
  [[ -f $APT/state/updated ]] || { apt_private update && touch "$APT/state/updated"; }
  (cd "$SRC" && apt_private source "$@")
}

TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
cmake_build() { # source-dir build-name extra-args...
  local src=$1 name=$2
  shift 2
  cmake -S "$src" -B "$SRC/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -DVANTLE_WINDOWS_DEPS="$PREFIX" -Wno-dev "$@" >"$SRC/build-$name.log"
  cmake --build "$SRC/build-$name" -j "$JOBS" >>"$SRC/build-$name.log"
  cmake --install "$SRC/build-$name" >>"$SRC/build-$name.log"
}
source_dir() { find "$SRC" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | sort | tail -1; }

if [[ ! -f $STAMPS/re2 ]]; then
  echo "Building RE2 for Windows (Debian's source package)"
  fetch_sources re2
  r=$(source_dir re2)
  # Debian's source leaves out the generated tables; they are made from the system's Unicode data.
  (cd "$r" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build "$r" re2 -DRE2_BUILD_TESTING=OFF
  touch "$STAMPS/re2"
fi

if [[ ! -f $STAMPS/libzip ]]; then
  echo "Building libzip for Windows (Debian's source package)"
  fetch_sources libzip
  cmake_build "$(source_dir libzip)" libzip -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON
  touch "$STAMPS/libzip"
fi

if [[ ! -f $STAMPS/minizip ]]; then
  echo "Building minizip for Windows (zlib's source package)"
  fetch_sources zlib
  z=$(source_dir zlib)
  mkdir -p "$SRC/build-minizip" "$PREFIX/include/minizip"
  for f in unzip ioapi iowin32; do
    $HOST-gcc-posix -O2 -c "$z/contrib/minizip/$f.c" -o "$SRC/build-minizip/$f.o"
  done
  $HOST-ar rcs "$PREFIX/lib/libminizip.a" "$SRC/build-minizip"/*.o
  cp "$z"/contrib/minizip/{unzip,ioapi,iowin32}.h "$PREFIX/include/minizip/"
  touch "$STAMPS/minizip"
fi

if [[ ! -f $STAMPS/googletest ]]; then
  echo "Building GoogleTest for Windows (/usr/src/googletest)"
  cmake_build /usr/src/googletest googletest -Dgtest_disable_pthreads=OFF
  touch "$STAMPS/googletest"
fi

echo "Windows libraries ready in $PREFIX"
