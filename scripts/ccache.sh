# Sourced by build.sh and fuzz.sh: sets `launcher` to the CMake options that put compiles through
# ccache when it is there (CCACHE_DISABLE=1 turns it off). Paths are hashed relative to the source
# root, so clones in other folders share the cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The precompiled headers (MOVRA_PCH) are cached only with these: the header's own content
  # stands in for the macros it was made with, and a fresh clone's headers are all new files.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  # A miss takes its include list from the compiler's own dependency file instead of running the
  # preprocessor a second time: an empty cache builds about a tenth faster.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
