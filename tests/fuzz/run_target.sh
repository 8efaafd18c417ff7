#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus, so
# the inputs it finds never land in the source tree. Fails on any finding.
# FUZZ_SECONDS_EACH, when set, replaces the seconds given by the build.
set -euo pipefail
bin="$1"; seeds="$2"; seconds="${FUZZ_SECONDS_EACH:-$3}"; dict="${4:-}"; supp="${5:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
args=(-max_total_time="$seconds" -rss_limit_mb=512 -timeout=5 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
[[ -n "$dict" && -f "$dict" ]] && args+=(-dict="$dict")
# Every target takes the sanitizer runtime's own leak (lsan/runtime.supp). A
# target's own suppression file names leaks of a library we cannot mend; its
# entries match functions deep in the library, which only the full unwinder
# reaches, so that unwinder is used only with such a file.
cat "$(dirname "${BASH_SOURCE[0]}")/lsan/runtime.supp" >"$work/lsan.supp"
if [[ -n "$supp" && -f "$supp" ]]; then
  cat "$supp" >>"$work/lsan.supp"
  export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
dirs=("$work/corpus")
[[ -d "$seeds" ]] && dirs+=("$seeds")
if ! "$bin" "${args[@]}" "${dirs[@]}"; then
  echo "fuzz: finding in $(basename "$bin"); reproducer(s):" >&2
  for f in "$work"/artifacts/*; do [[ -f "$f" ]] && { echo "$f" >&2; base64 -w0 "$f" >&2; echo >&2; }; done
  exit 1
fi
