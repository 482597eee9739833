#!/usr/bin/env bash
# scripts/run where there is no display: plexa runs on a private X server,
# and Ctrl+C in the terminal ends it in order: the server, out of Ctrl+C's
# reach, is still there while plexa quits, and ends after it; the script
# then ends as an interrupted command does.
#
# Usage: run_without_display_test.sh BUILD_FOLDER; the folder holds a built
# test build, whose plexa the script runs as it is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
world="$(mktemp -d)"
run=""

# The processes whose environment has the run's HOME.
run_processes() {
  local each
  for each in /proc/[0-9]*; do
    if grep -qzxF "HOME=$world/home" "$each/environ" 2>/dev/null; then
      echo "${each#/proc/}"
    fi
  done
}
x_server_left() {
  local each
  for each in $(run_processes); do
    [[ "$(cat "/proc/$each/comm" 2>/dev/null)" == Xvfb ]] && return 0
  done
  return 1
}

end() {
  if [[ -n "$run" ]]; then
    kill -KILL -- "-$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  # The run's processes that outlived it (found by its HOME).
  for each in $(run_processes); do kill -KILL "$each" 2>/dev/null || true; done
  rm -rf "$world"
}
trap end EXIT
source "$root/tests/scripts/run_test_support.sh"

# A private home and runtime folder, no session bus, no display.
mkdir -p "$world/home" "$world/runtime"
chmod 700 "$world/runtime"
export HOME="$world/home" XDG_RUNTIME_DIR="$world/runtime" DBUS_SESSION_BUS_ADDRESS=""
unset APPDATA LOCALAPPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
log="$HOME/.config/plexa-app/vorta.log"

# Started as a terminal starts a command.
PLEXA_RUN_BUILT="$build" "${as_from_a_terminal[@]}" "$root/scripts/run" >"$world/run.out" 2>&1 &
run=$!

# Once the ad rail's page has come or failed, none of plexa's web processes
# is still starting (WebKit ends the program when one dies before it has
# reported to it): from then on Ctrl+C always quits in order.
settled() { grep -q '^\S* \[ads\] page \(loaded\|did not load\)' "$log" 2>/dev/null; }
eventually 180 settled || fail "plexa's pages never came up"
grep -q 'running on a private Xvfb server' "$world/run.out" || fail "scripts/run did not say it runs on its own server"
x_server_left || fail "no X server of the run found"

kill -INT -- "-$run"
ended() { ! kill -0 "$run" 2>/dev/null; }
eventually 180 ended || fail "scripts/run did not end on Ctrl+C"
status=0
wait "$run" || status=$?
run=""
((status == 130)) || fail "scripts/run ended with status $status, not as an interrupted command (130)"
grep -q '\[app\] quit (received SIGINT)' "$log" || fail "plexa did not quit on Ctrl+C"
grep -q '\[app\] main window closed: panels closed, quitting' "$log" ||
  fail "plexa's quit did not reach its end: its display went first"
if x_server_left; then fail "the X server is still there after the script ended"; fi
echo "Ctrl+C quit plexa in order on its private X server, which ended after it; scripts/run ended as interrupted"
