# Sourced by build.sh and fuzz.sh: sets `launcher` to the CMake options that put compiles through
# ccache when it is there (CCACHE_DISABLE=1 turns it off). Paths are hashed relative to the source
# root, so clones in other folders share the cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
