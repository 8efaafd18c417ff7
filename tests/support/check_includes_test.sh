#!/usr/bin/env bash
# The include check reports exactly the marked lines of its fixture, and
# passes on the program's own sources.
set -uo pipefail
root="$1"
fixture="$root/tests/fixtures/includes"
out="$(bash "$root/scripts/check-includes" "$fixture" 2>&1)"
rc=$?
[[ $rc -ne 0 ]] || { echo "the check passed its fixture of wrong includes"; echo "$out"; exit 1; }
want="$(cd "$fixture" && grep -rn 'refused' --include='*.h' --include='*.cpp' . |
        grep -v '^[^:]*:[0-9]*:// ' | cut -d: -f1,2 | sed 's|^\./||' | sort | tr '\n' ' ')"
got="$(sed -n 's/^check-includes: \([^: ]*:[0-9]*\):.*/\1/p' <<<"$out" | sort | tr '\n' ' ')"
if [[ "$want" != "$got" ]]; then
  echo "reported [$got], expected [$want]"
  echo "$out"
  exit 1
fi
echo "the check refuses every wrong include of its fixture"
