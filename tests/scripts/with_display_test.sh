#!/usr/bin/env bash
# Runs of scripts/with-display started together each get a private X server
# of their own: every run starts its command, and the runs alive at the same
# time are on different displays.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs=16
dir="$(mktemp -d)"
trap 'touch "$dir/release"; wait; rm -rf "$dir"' EXIT
export PLEXA_FORCE_XVFB=1

# Each run tells its display, then holds its server until every run has told
# its own.
for ((i = 0; i < runs; ++i)); do
  (
    status=0
    "$root/scripts/with-display" bash -c 'echo "$DISPLAY" > "$1"; while [[ ! -e "$2" ]]; do sleep 0.1; done' \
      with-display-run "$dir/display.$i" "$dir/release" 2>"$dir/errors.$i" || status=$?
    echo "$status" > "$dir/ended.$i"
  ) &
done

# A generous limit for "every run started": it only ends a wait that went wrong.
for ((waited = 0; waited < 3000; ++waited)); do
  started=$(find "$dir" -name 'display.*' | wc -l)
  ended=$(find "$dir" -name 'ended.*' | wc -l)
  if ((started == runs || ended > 0)); then break; fi
  sleep 0.1
done
touch "$dir/release"
wait

failed=0
for ((i = 0; i < runs; ++i)); do
  status="$(cat "$dir/ended.$i")"
  if [[ "$status" != 0 || ! -s "$dir/display.$i" ]]; then
    echo "run $i ended with status $status before its command had run:" >&2
    cat "$dir/errors.$i" >&2
    failed=1
  fi
done
shared="$(cat "$dir"/display.* | sort | uniq -d)"
if [[ -n "$shared" ]]; then
  echo "runs alive at the same time shared a display: $shared" >&2
  failed=1
fi
if ((failed == 0)); then echo "$runs runs side by side, each on a display of its own"; fi
exit "$failed"
