#!/usr/bin/env bash
# Cross-builds the static OpenSSL and SQLite libraries that kvt-server.exe links, from Debian's own
# source packages, into a cache that survives build-windows/ (KVT_WINDOWS_DEPS, default
# .cache/windows-deps). A library already in the cache is not fetched nor built again.
# Prints nothing on stdout but the two install prefixes, one a line: openssl, then sqlite.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=${KVT_WINDOWS_DEPS:-$PWD/.cache/windows-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
host=x86_64-w64-mingw32
jobs=${KVT_BUILD_JOBS:-2}
sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"

# The newest complete build of PKG in the cache, if any.
cached() {
  local dir
  for dir in $(ls -d "$cache/$1"-*/ 2>/dev/null | sort -V -r); do
    [[ -f "$dir/.complete" ]] && { echo "${dir%/}"; return; }
  done
}

# apt-get source needs a deb-src entry; add one of our own when the machine has none.
ensureSourceEntries() {
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx 'Sources'; then return; fi
  echo "adding Debian source entries in /etc/apt/sources.list.d/kvt-deb-src.sources" >&2
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  $sudo tee /etc/apt/sources.list.d/kvt-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get update -q >&2
}

# Downloads the source package PKG into DIR, newest version first; the newest one listed is not
# always still on the mirror. Prints the version it got.
fetchSource() {
  local pkg=$1 dir=$2 version
  ensureSourceEntries
  for version in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -V -r -u); do
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get source --download-only "$pkg=$version" >&2); then
      echo "$version"
      return
    fi
    echo "source $pkg=$version not downloadable, trying an older one" >&2
  done
  echo "failed to download the source package $pkg" >&2
  return 1
}

# The upstream tarball of PKG in DIR (not its signature, not a documentation component).
origTarball() {
  ls "$1/$2"_*.orig.tar.{gz,xz,bz2} 2>/dev/null | head -n 1
}

buildOpenSSL() {
  local src=$cache/src/openssl version prefix tree
  version=$(fetchSource openssl "$src")
  prefix=$cache/openssl-${version//[:~]/_}
  tree=$src/tree && mkdir -p "$tree"
  tar -xf "$(origTarball "$src" openssl)" -C "$tree" --strip-components=1
  echo "building OpenSSL $version for $host into $prefix" >&2
  (cd "$tree" &&
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-docs no-apps 2>/dev/null ||
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module) >&2
  nice make -C "$tree" -j"$jobs" build_libs >&2
  nice make -C "$tree" install_dev >&2
  touch "$prefix/.complete"
  rm -rf "$src"
}

buildSQLite() {
  local src=$cache/src/sqlite3 version prefix tree
  version=$(fetchSource sqlite3 "$src")
  prefix=$cache/sqlite3-${version//[:~]/_}
  tree=$src/tree && mkdir -p "$tree"
  tar -xf "$(origTarball "$src" sqlite3)" -C "$tree" --strip-components=1
  echo "building SQLite $version for $host into $prefix" >&2
  # The amalgamation is generated on this machine (its tools run here), then cross-compiled.
  (cd "$tree" && ./configure --host=$host BCC=gcc --disable-tcl >&2 && nice make sqlite3.c >&2)
  mkdir -p "$prefix/include" "$prefix/lib"
  nice $host-gcc -O2 -c "$tree/sqlite3.c" -o "$tree/sqlite3.o" \
    -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$tree/sqlite3.o"
  cp "$tree/sqlite3.h" "$tree/sqlite3ext.h" "$prefix/include/"
  touch "$prefix/.complete"
  rm -rf "$src"
}

openssl=$(cached openssl)
[[ -n "$openssl" ]] || { buildOpenSSL; openssl=$(cached openssl); }
sqlite=$(cached sqlite3)
[[ -n "$sqlite" ]] || { buildSQLite; sqlite=$(cached sqlite3); }
echo "$openssl"
echo "$sqlite"
