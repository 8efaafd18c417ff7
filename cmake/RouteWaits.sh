#!/usr/bin/env bash
# Routes the program library's waits through their checked stand-ins (the
# test build's thread check, src/common/WaitChecks.cpp):
#   1. every reference to a waiting primitive is renamed to its stand-in
#      (src/common/WaitChecks.map);
#   2. every inline function of the library that reaches a stand-in, itself
#      or through another such function, gets a name of the library's own.
# Step 2 matters because inline functions (std::condition_variable's timed
# waits, std::this_thread::sleep_for, the program's own inline helpers) are
# emitted in every object that uses them, and the linker keeps one copy for
# the whole program: without it a test's own wait could run the library's
# checked copy (and fail a test for a wait the program never made), or the
# library's wait the test's unchecked one.
# Usage: RouteWaits.sh <objcopy> <objdump> <nm> <map> <archive>
set -euo pipefail
objcopy="$1" objdump="$2" nm="$3" map="$4" archive="$5"

"$objcopy" --redefine-syms="$map" "$archive"

# Weak (inline, template) functions the archive defines.
weak="$(mktemp)"
own="$(mktemp)"
trap 'rm -f "$weak" "$own"' EXIT
"$nm" --defined-only "$archive" 2>/dev/null | awk '$2 == "W" { print $3 }' | sort -u >"$weak"

# Each inline function is in a section of its own (".text.<name>", also
# ".text.unlikely.<name>" for its cold part); its relocations name what it
# calls. The closure starts at the stand-ins.
"$objdump" -r "$archive" | awk -v weakfile="$weak" '
  BEGIN { while ((getline w < weakfile) > 0) weak[w] = 1 }
  /^RELOCATION RECORDS FOR \[/ {
    section = $4
    sub(/^\[/, "", section); sub(/\]:$/, "", section)
    fn = ""
    if (section ~ /^\.text\.unlikely\./) fn = substr(section, 16)
    else if (section ~ /^\.text\./) fn = substr(section, 7)
    if (!(fn in weak)) fn = ""
    next
  }
  fn != "" && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {
    target = $3
    sub(/[-+]0x[0-9a-f]+$/, "", target)
    if (target == fn) next
    edges[fn] = edges[fn] " " target
  }
  END {
    changed = 1
    while (changed) {
      changed = 0
      for (f in edges) {
        if (f in reaches) continue
        n = split(edges[f], to, " ")
        for (i = 1; i <= n; i++)
          if (to[i] ~ /^teamline_checked_/ || (to[i] in reaches)) { reaches[f] = 1; changed = 1; break }
      }
    }
    for (f in reaches) print f " " f ".checked"
  }' >"$own"

if [[ -s "$own" ]]; then
  "$objcopy" --redefine-syms="$own" "$archive"
fi
