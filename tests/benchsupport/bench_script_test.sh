#!/usr/bin/env bash
# scripts/bench on stand-in benchmarks: a miss keeps its rows and is told
# apart from a failure to run; a failure shows its last error lines; a
# benchmark without rows or whose exit status disagrees with its rows is
# counted failed; the program's log lines stay out of the output; the
# benchmarks get a display and a sound server.
set -uo pipefail
root="$1"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/bench-script-test.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
bin="$tmp/bin"
mkdir -p "$bin" "$tmp/t"
fake() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$bin/$1"; chmod +x "$bin/$1"; }
row() { echo "echo 'ROW | $1 | 1 ms | 1 ms | 1.00 | 0.90-1.10 | <= 2x | $2'"; }
fake a_all_met "$(row 'fast case' met)
echo '[12/14/26 10:00:00] [ZNB.I]:[Start] a program log line'
echo '[12/14/26 10:00:01] [ZNB.E]:[Dump] [sslError][first line of a long message'
echo 'second line of a long message'
echo 'third line of a long message]'
echo 'prose after the message'
[[ -n \"\${DISPLAY:-}\" && -n \"\${PULSE_SERVER:-}\" ]] && $(row 'daemons there' met)"
fake b_one_missed "$(row 'kept case' met)
$(row 'slow case' missed)
exit 1"
fake c_crashes "$(row 'before the crash' met)
echo 'earlier error line' >&2
echo 'boom: no platform plugin' >&2
kill -ABRT \$\$"
fake d_silent "echo 'only prose, met'"
fake e_disagrees "$(row 'quietly missed' missed)"

out="$(KEEP_WORK=1 TMPDIR="$tmp/t" BENCH_BIN_DIR="$bin" bash "$root/scripts/bench" 2>"$tmp/stderr")"
rc=$?
fail() { echo "$1"; echo "--- output"; echo "$out"; echo "--- errors"; cat "$tmp/stderr"; exit 1; }
[[ $rc -eq 2 ]] || fail "exit status $rc, expected 2 (a benchmark failed)"
summary="$(sed -n '/^=== Summary/,$p' <<<"$out")"
for want in 'a_all_met +fast case .* met$' 'a_all_met +daemons there .* met$' \
    'b_one_missed +kept case .* met$' 'b_one_missed +slow case .* missed$' \
    'c_crashes +before the crash .* met$' 'c_crashes +boom: no platform plugin .* failed \(exit 134\)$' \
    'd_silent +printed no rows .* failed \(exit 0\)$' \
    'e_disagrees +quietly missed .* missed$' 'e_disagrees +a row missed but exit 0 .* failed \(exit 0\)$' \
    '^rows met: 4, missed: 2; benchmarks failed: 3$'; do
  grep -Eq -- "$want" <<<"$summary" || fail "summary lacks: $want"
done
grep -q 'b_one_missed.*failed' <<<"$summary" && fail "a miss was counted as a failure"
grep -q 'earlier error line' "$tmp/stderr" || fail "the failed benchmark's error lines were not shown"
grep -q 'a program log line\|of a long message' <<<"$out" && fail "a program log line reached the output"
grep -q 'prose after the message' <<<"$out" || fail "the line after a long log message was lost"
work="$(sed -n 's/^bench: work folder kept: //p' "$tmp/stderr")"
for line in 'a program log line' 'second line of a long message' 'third line of a long message'; do
  grep -q "$line" "$work/logs/a_all_met.program.log" || fail "the program log lines are not in their file"
done

# Every row met: exit 0.
rm "$bin"/b_* "$bin"/c_* "$bin"/d_* "$bin"/e_*
out="$(TMPDIR="$tmp/t" BENCH_BIN_DIR="$bin" bash "$root/scripts/bench" 2>"$tmp/stderr")"
rc=$?
[[ $rc -eq 0 ]] || fail "exit status $rc with every row met"
echo "scripts/bench tells misses from failures and keeps every row"
