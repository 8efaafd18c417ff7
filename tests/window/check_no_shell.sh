#!/usr/bin/env bash
# Fails when a program source under the given folder calls popen() or
# system(): external programs run from argument vectors only. Comments and
# string literals are left out of the search.
set -euo pipefail
found=0
while IFS= read -r -d '' f; do
    if sed -E 's://.*$::; s/"([^"\\]|\\.)*"/""/g' "$f" |
        grep -nE '(^|[^A-Za-z0-9_.>])(std::)?(popen|system)[[:space:]]*\(' >/dev/null; then
        echo "shell call in $f" >&2
        found=1
    fi
done < <(grep -rlZE --include='*.cpp' --include='*.h' '(popen|system)[[:space:]]*\(' "$1" || true)
exit $found
