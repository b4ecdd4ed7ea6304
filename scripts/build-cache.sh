# Sourced by the build scripts: where builds keep what outlives a clone of the repository.
# Everything here only saves time: a missing or stale entry is built again.
#   KVT_CACHE      ${XDG_CACHE_HOME:-$HOME/.cache}/kvt (the Windows libraries, the Wine prefix, ccache)
# When ccache is installed, every CMake build configured after this compiles through it. The
# clone's own folder is left out of its keys, so a fresh clone elsewhere reuses what an earlier
# one compiled.
export KVT_CACHE=${KVT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kvt}
mkdir -p "$KVT_CACHE"
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$KVT_CACHE/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
  export CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
