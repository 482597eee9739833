#!/usr/bin/env bash
# scripts/test on a shared machine: with CMAKE_BUILD_PARALLEL_LEVEL set, no
# build and no ctest run takes more jobs than it allows, however many cores
# and however much memory the machine has.
#
# cmake and ctest are stand-ins that write down how they were called; the
# one of the fuzzing build ends the run there, before the fuzzers would run.
# The package check is told every package is there, so nothing installs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"

cat >"$dir/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
[[ "$*" != *"--build --preset fuzz"* ]]
EOF
cat >"$dir/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "ctest $*" >>"$CALLS"
EOF
cat >"$dir/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "install ok installed"
EOF
# More cores than the allowance.
printf '#!/bin/sh\necho 64\n' >"$dir/bin/nproc"
chmod +x "$dir/bin/"*

allowed=2
export CALLS="$dir/calls"
PATH="$dir/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL="$allowed" "$root/scripts/test" >"$dir/out" 2>&1 || true

failed=0
if ! grep -q -- "--build --preset fuzz" "$CALLS" 2>/dev/null; then
  echo "FAIL: scripts/test did not reach the fuzzing build:" >&2
  cat "$dir/out" >&2
  exit 1
fi
while read -r call; do
  [[ "$call" == "cmake --build"* || "$call" == ctest* ]] || continue
  if [[ ! "$call" =~ -j\ ?([0-9]+) ]]; then
    echo "FAIL: no job count given: $call" >&2
    failed=1
  elif ((BASH_REMATCH[1] > allowed)); then
    echo "FAIL: ${BASH_REMATCH[1]} jobs where $allowed are allowed: $call" >&2
    failed=1
  fi
done <"$CALLS"
if ((failed == 0)); then echo "every build and ctest run of scripts/test took at most $allowed jobs"; fi
exit "$failed"
