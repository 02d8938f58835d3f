#!/usr/bin/env bash
# Fetches IBM Plex Sans Regular from its open-source npm distribution and puts
# the TrueType file and its licence (SIL OFL 1.1) into panel/resources/fonts.
# The npm package carries web fonts only; woff_to_ttf.py unpacks the lossless
# WOFF 1.0 file into the TrueType file it wraps. Run by a developer; the
# results are committed.
#
#   tools/panel-assets/fetch_font.sh [version]   (default 6.4.1)
set -euo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
version="${1:-6.4.1}"
here="$(cd "$(dirname "$0")" && pwd)"
dest="$here/../../panel/resources/fonts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@ibm/plex@$version" >/dev/null)
tar xzf "$work"/ibm-plex-"$version".tgz -C "$work" \
    package/IBM-Plex-Sans/fonts/complete/woff/IBMPlexSans-Regular.woff \
    package/IBM-Plex-Sans/fonts/complete/woff/license.txt
mkdir -p "$dest"
python3 "$here/woff_to_ttf.py" "$work/package/IBM-Plex-Sans/fonts/complete/woff/IBMPlexSans-Regular.woff" \
        "$dest/IBMPlexSans-Regular.ttf"
cp "$work/package/IBM-Plex-Sans/fonts/complete/woff/license.txt" "$dest/OFL.txt"
