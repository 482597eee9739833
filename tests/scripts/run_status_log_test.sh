#!/usr/bin/env bash
# scripts/run names the status log plexa writes: $APPDATA/plexa-app/vorta.log
# only where APPDATA is an absolute path, else the same below an absolute
# $XDG_CONFIG_HOME, else below ~/.config; a relative setting names a folder
# plexa never uses.
#
# The build folder holds a stand-in plexa that ends at once, so the script
# builds and starts nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
world="$(mktemp -d)"
trap 'rm -rf "$world"' EXIT
mkdir -p "$world/build/src" "$world/home"
printf '#!/bin/sh\nexit 0\n' >"$world/build/src/plexa"
chmod +x "$world/build/src/plexa"

failed=0
# expect APPDATA XDG_CONFIG_HOME LOG: "-" leaves the variable unset.
expect() {
  local appdata="$1" config="$2" log="$3" said
  local settings=(env -u APPDATA -u XDG_CONFIG_HOME HOME="$world/home" DISPLAY=:0 PLEXA_RUN_BUILT="$world/build")
  [[ "$appdata" == - ]] || settings+=(APPDATA="$appdata")
  [[ "$config" == - ]] || settings+=(XDG_CONFIG_HOME="$config")
  said="$("${settings[@]}" "$root/scripts/run" 2>&1 | sed -n 's/^plexa: the status log \(is \)\{0,1\}\([^ ]*\).*/\2/p')"
  if [[ "$said" != "$log" ]]; then
    echo "FAIL: APPDATA=$appdata XDG_CONFIG_HOME=$config: named '$said', plexa writes '$log'" >&2
    failed=1
  fi
}

expect "$world/roaming" - "$world/roaming/plexa-app/vorta.log"
expect "$world/roaming" "$world/config" "$world/roaming/plexa-app/vorta.log"
expect roaming - "$world/home/.config/plexa-app/vorta.log"
expect roaming "$world/config" "$world/config/plexa-app/vorta.log"
expect "" "$world/config" "$world/config/plexa-app/vorta.log"
expect - config "$world/home/.config/plexa-app/vorta.log"
expect - - "$world/home/.config/plexa-app/vorta.log"
exit "$failed"
