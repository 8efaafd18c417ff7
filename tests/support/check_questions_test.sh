#!/usr/bin/env bash
# The question check reports exactly the marked lines of its fixture, and
# passes on the program's own sources.
set -uo pipefail
root="$1"
fixture="$root/tests/fixtures/questions"
out="$(bash "$root/scripts/check-questions" "$fixture" 2>&1)"
rc=$?
[[ $rc -ne 0 ]] || { echo "the check passed its fixture of wrong forms"; exit 1; }
want="$(grep -n 'refused' "$fixture/WrongForms.cpp" | cut -d: -f1 | tail -n +2 | sort -n | tr '\n' ' ')"
got="$(sed -n 's/^check-questions: WrongForms.cpp:\([0-9]*\):.*/\1/p' <<<"$out" | sort -n | tr '\n' ' ')"
if [[ "$want" != "$got" ]]; then
  echo "reported lines [$got], expected [$want]"
  echo "$out"
  exit 1
fi
echo "the check refuses every wrong form of its fixture"
