#!/usr/bin/env bash
# Makes Debian's source packages of this machine's own suites reachable with
# `apt-get source`, which the mingw-w64 cross build uses for OpenSSL and
# cpp-httplib. The source entries are derived from the binary entries apt
# already reads, so they name the same archives and the repository names none.
#
#   source-entries.sh <file to write>
# Prints nothing and changes nothing when the file is there already; exits 1
# when the machine has no binary entry of its own suite to derive from.
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
out=${1:?usage: source-entries.sh <file to write>}
[[ -f $out ]] && exit 0

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $suite ]] || { echo "source-entries: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }

entries=$(
  shopt -s nullglob
  # deb822 files: every stanza of type deb for this suite, retyped deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    awk -v suite="$suite" '
      function flush() {
        if (stanza != "" && isdeb && insuite) { printf "%s\n", stanza }
        stanza = ""; isdeb = 0; insuite = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1; stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i ~ "^" suite "(-|$)") insuite = 1 }
      /^Enabled:[[:space:]]*no/ { isdeb = 0 }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f"
  done
  # One-line files: every "deb" line of this suite becomes a "deb-src" line,
  # written as a stanza of its own.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        uri = $i; dist = $(i + 1)
        if (dist !~ "^" suite "(-|/|$)") next
        comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps " " $j
        signed = ""
        if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", uri, dist, comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }' "$f"
  done
)
[[ -n $entries ]] || { echo "source-entries: no binary entry of suite $suite to derive source entries from" >&2; exit 1; }
{
  echo "# Source packages of the suites above, for the mingw-w64 cross build (written by tools/deps/source-entries.sh)."
  echo
  printf '%s\n' "$entries"
} >"$out"
