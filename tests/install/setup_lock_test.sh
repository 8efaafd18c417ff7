#!/usr/bin/env bash
# scripts/setup on a machine where another apt holds the package lock: it
# says it waits, tries again, and succeeds once the lock is free, with apt
# told to wait for dpkg's lock itself. apt-get, dpkg-query, locale and sudo
# are stand-ins on a PATH of the test's own: nothing is installed.
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
# Only the first package is missing.
[ -e "$FAKE_DIR/asked" ] && { echo "install ok installed"; exit 0; }
touch "$FAKE_DIR/asked"
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_DIR/apt.log"
n=$(cat "$FAKE_DIR/fails" 2>/dev/null || echo 0)
if [ "$n" -gt 0 ]; then
  echo $((n - 1)) >"$FAKE_DIR/fails"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
SH
printf '#!/bin/sh\necho de_DE.utf8\n' >"$work/bin/locale"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
export FAKE_DIR="$work"

# The lock is held for the first two tries of the update.
echo 2 >"$work/fails"
out="$(PATH="$work/bin:$PATH" "$src/scripts/setup" 2>&1)" || { echo "setup failed: $out"; exit 1; }
grep -q "waiting up to 600 s" <<<"$out" || { echo "no word of the wait: $out"; exit 1; }
[ "$(grep -c 'holds the package lock; waiting' <<<"$out")" = 2 ] || { echo "not two waits: $out"; exit 1; }
[ "$(grep -c '^-o DPkg::Lock::Timeout=600 update$' "$work/apt.log")" = 3 ] || { cat "$work/apt.log"; exit 1; }
grep -q '^-o DPkg::Lock::Timeout=600 install -y --no-install-recommends ' "$work/apt.log" || { cat "$work/apt.log"; exit 1; }

# Any other failure ends setup at once, without waiting.
rm -f "$work/asked" "$work/apt.log"
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_DIR/apt.log"
echo "E: Unable to locate package nothing" >&2
exit 100
SH
if out="$(PATH="$work/bin:$PATH" "$src/scripts/setup" 2>&1)"; then
  echo "setup succeeded after apt failed: $out"; exit 1
fi
[ "$(wc -l <"$work/apt.log")" = 1 ] || { cat "$work/apt.log"; exit 1; }
if grep -q 'holds the package lock; waiting' <<<"$out"; then echo "waited on a failure that is no lock: $out"; exit 1; fi
echo "setup waits for the apt lock: ok"
