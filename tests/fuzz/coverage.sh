#!/usr/bin/env bash
# By-hand coverage record of the fuzz seeds: builds every target once with
# clang's source-based coverage (in its own build folder), runs each target
# over its seed corpus only, and prints per target the line and branch
# coverage of the files it compiles from the source tree. With --show as
# second argument it also writes every target's annotated source (branch
# counts included) to <build>/coverage/<target>.txt.
# Usage: tests/fuzz/coverage.sh [build folder] [--show]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-fuzzcov}"
show="${2:-}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DFUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" >/dev/null
out="$build/coverage"
mkdir -p "$out"
for bin in "$build"/bin/*_fuzz; do
  name="$(basename "$bin")"
  rm -f "$out/$name".profraw*
  # Each seed runs once; leaks are not what this run is about.
  ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$out/$name.profraw" "$bin" -runs=0 \
    -artifact_prefix="$out/" "$root/tests/fuzz/corpus/$name" >"$out/$name.log" 2>&1 ||
    echo "$name: run failed" >&2
  llvm-profdata-14 merge -sparse "$out/$name.profraw" -o "$out/$name.profdata"
  echo "== $name"
  # Files of the source tree only, without the target itself.
  llvm-cov-14 report "$bin" -instr-profile="$out/$name.profdata" \
    -ignore-filename-regex='^/usr/|tests/fuzz/|build-' 2>/dev/null |
    awk -v r="$root/" 'NR > 2 && $1 != "" && $1 !~ /^-+$/ {
      sub(r, "", $1);
      printf "  %-48s lines %6s  branches %6s\n", $1, $10, $13 }'
  if [[ "$show" == --show ]]; then
    llvm-cov-14 show "$bin" -instr-profile="$out/$name.profdata" -show-branches=count \
      -ignore-filename-regex='^/usr/|tests/fuzz/|build-' >"$out/$name.txt" 2>/dev/null
  fi
done
