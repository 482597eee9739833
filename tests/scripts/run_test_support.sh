# What the tests of scripts/run share; sourced after `world` (the test's
# temporary folder, with scripts/run's output in run.out) is set.

# Says what failed, what scripts/run said and, once `log` names it, plexa's
# status log, and ends the test.
fail() {
  echo "FAIL: $*" >&2
  echo "--- scripts/run said:" >&2
  cat "$world/run.out" >&2 2>/dev/null || true
  if [[ -n "${log:-}" ]]; then
    echo "--- plexa's status log:" >&2
    cat "$log" >&2 2>/dev/null || true
  fi
  exit 1
}

# Runs the command every tenth of a second until it succeeds; false once the
# limit in seconds (a generous one, only for a wait gone wrong) has passed.
eventually() {
  local limit="$1"
  shift
  for ((tries = 0; tries < limit * 10; ++tries)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts a command as a terminal starts one: in a process group of its own,
# which Ctrl+C reaches whole, and with SIGINT not ignored (as a shell leaves
# it for what it starts in the background).
as_from_a_terminal=(python3 -c 'import os, signal, sys
os.setpgid(0, 0)
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])')
