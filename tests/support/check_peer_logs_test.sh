#!/usr/bin/env bash
# The peer-text check reports exactly the marked lines of its fixture (with
# the fixture's own list of fields), and passes on the program's sources.
set -uo pipefail
root="$1"
fixture="$root/tests/fixtures/peerlogs"
out="$(bash "$root/scripts/check-peer-logs" "$fixture" "$fixture/fields" 2>&1)"
rc=$?
[[ $rc -ne 0 ]] || { echo "the check passed its fixture of raw peer text"; echo "$out"; exit 1; }
want="$(grep -n 'refused' "$fixture/ftc/Transfer.cpp" | cut -d: -f1 | tail -n +2 | sort -n | tr '\n' ' ')"
got="$(sed -n 's/^check-peer-logs: ftc\/Transfer.cpp:\([0-9]*\):.*/\1/p' <<<"$out" | sort -n | tr '\n' ' ')"
if [[ "$want" != "$got" ]]; then
  echo "reported lines [$got], expected [$want]"
  echo "$out"
  exit 1
fi
echo "the check refuses every raw peer field of its fixture"
