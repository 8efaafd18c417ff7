#!/usr/bin/env bash
# A source check reports exactly the lines its fixture marks "refused" (the
# first such mark is the fixture's own heading), and fails on the fixture.
#   check_fixture_test.sh <root> <check> <fixture folder> <marked file> [check args]
# The check runs as scripts/<check> <fixture folder> [check args].
set -uo pipefail
root="$1" check="$2" fixture="$root/tests/fixtures/$3" marked="$4"
shift 4
extra=()
for arg in "$@"; do extra+=("$fixture/$arg"); done
out="$(bash "$root/scripts/$check" "$fixture" "${extra[@]}" 2>&1)"
rc=$?
[[ $rc -ne 0 ]] || { echo "$check passed its fixture of wrong forms"; echo "$out"; exit 1; }
want="$(grep -n 'refused' "$fixture/$marked" | cut -d: -f1 | tail -n +2 | sort -n | tr '\n' ' ')"
got="$(sed -n "s|^$check: $marked:\\([0-9]*\\):.*|\\1|p" <<<"$out" | sort -n | tr '\n' ' ')"
if [[ "$want" != "$got" ]]; then
  echo "reported lines [$got], expected [$want]"
  echo "$out"
  exit 1
fi
echo "$check refuses every wrong form of its fixture"
