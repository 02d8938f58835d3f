#!/usr/bin/env bash
# The unit that starts the automatic services at boot, as `cmake --install`
# puts it: installed, naming the installed tarnwall-sc, and accepted by the
# system's own checker (systemd-analyze verify) where that is at hand.
#
#   boot_unit_test.sh <build dir>
set -uo pipefail
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
build_dir=${1:?usage: boot_unit_test.sh <build dir>}
(($# == 1)) || { echo "usage: boot_unit_test.sh <build dir>" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { echo "FAIL: cmake --install: $(cat "$work/install.log")" >&2; exit 1; }
unit=$work/prefix/lib/systemd/system/tarnwall-boot.service
[[ -f $unit ]] || { echo "FAIL: cmake --install did not install $unit" >&2; exit 1; }
grep -qx "ExecStart=$work/prefix/bin/tarnwall-sc boot" "$unit" ||
  { echo "FAIL: the unit does not run the installed tarnwall-sc: $(grep ExecStart "$unit")" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed, the unit was not verified"
  exit 77
fi
systemd-analyze verify "$unit" || { echo "FAIL: systemd-analyze verify refused the unit" >&2; exit 1; }
echo "the boot unit is installed and verified"
