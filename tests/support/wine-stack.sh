# shellcheck shell=bash
# The set-up the Wine end-to-end scripts of tests/windows share: the
# cross-built service in a program folder of the test's own, driven through
# Wine's service manager with tarnwall-sc.exe, against the reference server
# of the Linux development build (tools/lib/stack.sh), with the development
# CA in Wine's "ROOT" store (tests/windows/wine-trust.sh). Source it from
# bash, then, in this order:
#
#   wine_stack_main "$0" "<arg> ..." "$@"   --help (the script's opening
#                                 comment), an unknown option and the
#                                 argument count (exit 2), the
#                                 private mount namespace (wine_private_mounts)
#   wine_stack_require_built <file>...      skip unless every file is built
#   wine_stack_require_dev <build>...       skip unless each Windows build is
#                                 the development configuration
#   wine_stack_begin <Linux dev build> <name> [<program folder>]
#                                 sets work, install, log, tls; the EXIT trap
#                                 stops the server, stops and deletes the
#                                 service once sc_ready is set, and removes
#                                 work
#   wine_stack_trust                        the CA trusted, the fwpuclnt
#                                 stand-in loaded; then `wineserver -p`
#   wine_stack_install <file>...            the files into the program
#                                 folder, with the settings file, ready for
#                                 `sc create` (sets sc_ready)
#
# and at any time sc <tarnwall-sc arguments>, fail <why>, skip <why>,
# winpath <path>. A process the test starts on its own (a display) goes into
# wine_stack_kill_at_exit.

wine_stack_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$wine_stack_lib/../windows/wine-trust.sh"
source "$wine_stack_lib/../../tools/lib/stack.sh"
wine_stack_kill_at_exit=()

skip() {
  echo "SKIPPED: $*"
  exit 77
}

wine_stack_main() {
  local script=$1 names=$2
  shift 2
  if [[ ${1-} == --help ]]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$script"
    exit 0
  fi
  if [[ ${1-} == -* ]]; then
    echo "$(basename "$script"): unknown option $1" >&2
    echo "usage: $(basename "$script") $names" >&2
    exit 2
  fi
  local -a wanted
  IFS='|' read -ra wanted <<<"${names//> </>|<}"
  if (($# < ${#wanted[@]})); then
    echo "$(basename "$script"): missing ${wanted[$#]}" >&2
    echo "usage: $(basename "$script") $names" >&2
    exit 2
  fi
  wine_private_mounts "$(cd "$(dirname "$script")" && pwd -P)/$(basename "$script")" "$@"
}

wine_stack_require_built() {
  local f
  for f; do [[ -f $f ]] || skip "$f is not built (make windows-check)"; done
}

wine_stack_require_dev() {
  local tree
  for tree; do
    grep -q 'TARNWALL_SERVER_ADDRESS "https://localhost:8443"' "$tree/generated/BuildSettings.h" ||
      skip "$tree is not the development configuration (make windows-check)"
  done
}

winpath() { echo "Z:${1//\//\\}"; }

# tarnwall-sc.exe of the program folder; prints what it said, without the
# carriage returns, and returns its status.
sc() {
  timeout 120 wine "$install/tarnwall-sc.exe" "$@" >"$work/sc.txt" 2>&1
  local rc=$?
  tr -d '\r' <"$work/sc.txt"
  return $rc
}

fail() {
  echo "FAILED: $*"
  if [[ -f ${log-} ]]; then
    echo "--- service log"
    tr -d '\r' <"$log" | tail -n 20
  fi
  if [[ -f ${install-}/tarnwall-sc.exe ]]; then
    echo "--- service manager"
    sc query Tarnwall 2>&1 | head -n 12
  fi
  if [[ -d ${install-} ]]; then
    echo "--- program folder"
    find "$install" -maxdepth 1 -type f -printf '%10s %f\n' 2>&1 | head -n 20
  fi
  exit 1
}

wine_stack_cleanup() {
  if [[ -n ${sc_ready:-} && -f $install/tarnwall-sc.exe ]]; then
    sc stop Tarnwall >/dev/null 2>&1
    sc delete Tarnwall >/dev/null 2>&1
  fi
  stack_stop
  wineserver -k >/dev/null 2>&1
  local pid
  for pid in "${wine_stack_kill_at_exit[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}

wine_stack_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine-$2.XXXXXX")
  install=${3:-$work/install}
  log=$install/tarnwall.log
  trap wine_stack_cleanup EXIT
  stack_init "$1" "$work" >/dev/null || skip "no Linux development build at $1 (make dev-build)"
  tls=${STACK_TLS:-$work/tls}
}

# Wine's store trusts the development CA and the program loads the fwpuclnt
# stand-in beside it. No wineserver runs afterwards: the test starts its
# own (`wineserver -p`), here, in this test's namespaces, once it has made
# whatever changes to the prefix it needs.
wine_stack_trust() {
  wine_trust_ca "$tls/ca.pem"
  export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;fwpuclnt=n"
  wineserver -k >/dev/null 2>&1
}

wine_stack_install() {
  mkdir -p "$install"
  cp "$@" "$install/"
  printf '{"stats": true}\n' >"$install/tw_sync.json"
  sc delete Tarnwall >/dev/null 2>&1 # a left-over of an interrupted run, if any
  sc_ready=1
}
