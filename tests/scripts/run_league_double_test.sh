#!/usr/bin/env bash
# scripts/run --league-double beside a plexa that already runs: the double's
# plexa runs as an instance of its own (the running one hears of no second
# launch) and its own status log shows the connection to the double; the
# example call the script prints works against the double; Ctrl+C ends it
# all and leaves no temporary folder behind.
#
# Usage: run_league_double_test.sh BUILD_FOLDER, on a display; the folder
# holds a built test build (plexa and the League client double), which the
# script runs as it is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
world="$(mktemp -d)"
first=""
run=""
end() {
  if [[ -n "$run" ]]; then
    kill -TERM -- "-$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  if [[ -n "$first" ]]; then
    kill "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$world"
}
trap end EXIT
source "$root/tests/scripts/run_test_support.sh"

# A private home: data folders, runtime folder (the single-instance socket)
# and no session bus, so nothing of the user's is touched.
mkdir -p "$world/home" "$world/runtime" "$world/tmp"
chmod 700 "$world/runtime"
export HOME="$world/home" XDG_RUNTIME_DIR="$world/runtime" DBUS_SESSION_BUS_ADDRESS=""
unset APPDATA LOCALAPPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
first_log="$HOME/.config/plexa-app/vorta.log"

# A plexa as a user's own: it holds the single instance.
"$build/src/plexa" >"$world/first.out" 2>&1 &
first=$!
eventually 120 test -S "$XDG_RUNTIME_DIR/plexa-app.sock" || fail "the first plexa never took the single instance"

# The double beside it, started as a terminal starts a command.
PLEXA_RUN_BUILT="$build" TMPDIR="$world/tmp" "${as_from_a_terminal[@]}" "$root/scripts/run" --league-double \
  >"$world/run.out" 2>&1 &
run=$!

said() { grep -q "$1" "$world/run.out" 2>/dev/null; }
eventually 120 said '^plexa: the status log is ' || fail "no status log named"
log="$(sed -n 's/^plexa: the status log is //p' "$world/run.out")"
[[ "$log" == "$world/tmp/"* ]] || fail "the double's plexa keeps its status log in $log, not in a folder of its own"
eventually 60 said 'curl ' || fail "no example call"
port="$(sed -n 's/^plexa: League client double on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$world/run.out")"
[[ -n "$port" ]] || fail "no port of the double"

connected() { grep -q "\[lcu\] connected to the League client: lockfile port $port " "$log" 2>/dev/null; }
eventually 120 connected || fail "the double's plexa never connected to the double"
kill -0 "$run" 2>/dev/null || fail "scripts/run ended while its plexa should run"
[[ -s "$first_log" ]] || fail "the first plexa keeps no status log at $first_log"
if grep -q "second launch" "$first_log"; then fail "the double's plexa handed over to the running one"; fi

# The example call, as printed, moves the double along.
example="$(grep -m1 'curl ' "$world/run.out" | sed 's/^[^c]*curl /curl /')"
control_port="$(sed -n 's/.*https:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' <<<"$example")"
answer="$(cd "$world" && bash -c "$example --silent --show-error --fail")" || fail "the example call failed: $example"
[[ "$answer" == '{"phase":"ChampSelect"}' ]] || fail "the example call answered $answer"

# Ctrl+C: everything ends, the temporary folder with it.
kill -INT -- "-$run"
ended() { ! kill -0 "$run" 2>/dev/null; }
eventually 60 ended || fail "scripts/run did not end on Ctrl+C"
wait "$run" 2>/dev/null || true
run=""
if (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null; then fail "the double still runs after Ctrl+C"; fi
left="$(ls -A "$world/tmp")"
[[ -z "$left" ]] || fail "left behind in the temporary folder: $left"
echo "the double's plexa ran as an instance of its own, the example call worked, Ctrl+C left nothing behind"
