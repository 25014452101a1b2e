# Sourced by scripts/test, scripts/run and scripts/fuzz: sets `ccache_flags` to the CMake
# options that put ccache in front of the compilers, when ccache is installed.
#
# The cache stays outside the clone (ccache's default, ~/.cache/ccache). Paths are hashed
# relative to the repository root and the working directory is left out, so a clone in
# another folder (CI's) reuses what an earlier one compiled.
ccache_flags=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR
  CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  export CCACHE_NOHASHDIR=1
  # Large enough for the three builds (gcc debug, gcc sanitizers, clang); set once.
  if [ "$(ccache -k max_size 2>/dev/null)" != "20.0G" ]; then
    ccache --max-size=20G >/dev/null
  fi
  ccache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
