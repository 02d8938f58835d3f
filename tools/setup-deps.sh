#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and
# nothing else. Idempotent: a machine that has everything is left alone; the
# package lists are refreshed at most once per run.
#
#   tools/setup-deps.sh
set -euo pipefail
# --help: the opening comment above is the usage; any other argument is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
(($# > 0)) && { echo "$(basename "$0"): unexpected argument $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }

packages=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # libraries of the programs
  libssl-dev openssl libcpp-httplib-dev nlohmann-json3-dev
  libmnl-dev libnftnl-dev
  qtbase5-dev qttools5-dev-tools qttools5-dev
  # the Windows cross check
  mingw-w64
  # tests, benchmarks and the demo: namespaces, nftables, a display
  iproute2 nftables util-linux procps xvfb xauth
)
# Folders may name more packages, one per line, in tools/deps/*.txt.
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
for list in "$here"/deps/*.txt; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] || packages+=("$pkg")
  done < "$list"
done

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# The mingw-w64 cross build takes OpenSSL and cpp-httplib from Debian's
# source packages (apt-get source), which need source entries of their own.
source_entries=/etc/apt/sources.list.d/tarnwall-sources.sources
need_sources=0
compgen -G "/var/lib/apt/lists/*_Sources*" >/dev/null || need_sources=1
[[ -f $source_entries ]] || need_sources=1
[[ ${#missing[@]} -eq 0 && $need_sources -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
if [[ ! -f $source_entries ]]; then
  echo "setup-deps: adding source entries for this machine's suites ($source_entries)"
  entries=$(mktemp)
  rm -f "$entries"
  "$here/deps/source-entries.sh" "$entries"
  "${sudo[@]}" install -m 644 "$entries" "$source_entries"
  rm -f "$entries"
fi
[[ ${#missing[@]} -eq 0 ]] || echo "setup-deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
[[ ${#missing[@]} -eq 0 ]] ||
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
