#!/usr/bin/env bash
# The docs' commands, run as they are written: every code block of README.md,
# CONTRIBUTING.md and docs/*.md is either run here or named below with the
# reason it is not (a block of another system, an output shown, a run of the
# whole suite); a block that is neither fails the test. Each runs from a
# directory that looks like the source root to it (tools/, tests/ and build/
# at hand), or from the empty directory its text makes. Run inside a private
# network namespace (tests/support/in-private-netns.sh): the server's ports
# are fixed and the service makes its filter table. The README's install
# runs in a private mount namespace too, over empty /usr/local and /run.
#
#   doc_examples_test.sh <source dir> <build dir>
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
source_dir=${1:?usage: doc_examples_test.sh <source dir> <build dir>}
build_dir=${2:?usage: doc_examples_test.sh <source dir> <build dir>}
source_dir=$(cd "$source_dir" && pwd -P)
build_dir=$(cd "$build_dir" && pwd -P)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for p in tools/reference-server/tarnwall-refserver tools/sign/tarnwall-sign tools/service-manager/tarnwall-sc \
  service/tarnwall-service; do
  [[ -x $build_dir/$p ]] || { echo "SKIPPED: $build_dir/$p is not built"; exit 77; }
done
command -v curl >/dev/null || { echo "SKIPPED: curl is not installed: the docs' curl examples cannot run"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-docs.XXXXXX")
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root"
ln -s "$source_dir/tools" "$root/tools"
ln -s "$source_dir/tests" "$root/tests"
ln -s "$build_dir" "$root/build"

# --- Which block is run where. Each code block is named by its file and its
# first line (indent taken off); a block run here is marked by its section.
declare -A not_run=(
  ["README.md|make demo    # the main job, end to end"]="the demo and the whole suite, which runs this test"
  ["README.md|tarnwall-setup-2.1.14.exe /S"]="the Windows installer: tests/windows/install-e2e.sh runs it silently under Wine"
  ["CONTRIBUTING.md|make test JOBS=4     # everything, as CI runs it (.ci/run also runs make sanitize)"]="the whole suite, which runs this test"
  ["docs/building-windows.md|set VCPKG_ROOT=%USERPROFILE%\\vcpkg"]="the MSVC build in a Windows command prompt"
  ["docs/installer-signature.md|[content][signature][length][magic]"]="a picture of the file's layout, not a command"
  ["docs/installing-windows.md|tarnwall-setup-2.1.14.exe /verysilent /norestart /forcenocloseapplications /suppressmsgboxes"]="a Windows command prompt: tests/windows/install-e2e.sh runs the installer under Wine"
  ["docs/installing-windows.md|\"C:\\Program Files\\Tarnwall\\uninstall.exe\" /S"]="a Windows command prompt: tests/windows/install-e2e.sh runs the uninstaller under Wine"
  ["docs/installing-windows.md|Get-AuthenticodeSignature .\\tarnwall-setup-2.1.14.exe | Format-List Status, SignerCertificate"]="PowerShell on Windows"
  ["docs/operating.md|usage: tarnwall-service [--help | --version]"]="the program's --help text, which command_line_test compares"
  ["docs/operating.md|usage: tarnwall-sc create <name> <binary>"]="the program's --help text, which command_line_test compares"
  ["docs/operating.md|usage: tarnwall-refserver serve --cert FILE --key FILE [--listen ADDR] [--port N]"]="the program's --help text, which command_line_test compares"
  ["docs/operating.md|usage: tarnwall-sign --cert signer.pem --key key.pem [--chain extra.pem] [--release X] in out"]="the program's --help text, which command_line_test compares"
  ["docs/operating.md|usage: tarnwall-panel [--help | --version] [--language CODE] [Qt options]"]="the program's --help text, which command_line_test compares"
  ["docs/operating.md|usage: tarnwall-panel-render [--help | --version] OUT.png [WAIT_MS [CLICKED.png [QUESTION.png]]]"]="the program's --help text, which command_line_test compares"
  ["docs/service-manager.md|[2027-01-03 18:59:39] tarnwall: Service started after an unexpected end (2 in a row)"]="a log line as the service writes it; the supervisor test checks the line"
  ["docs/service-manager.md|tarnwall-sc create  <name> <binary>  register a program as the protection service (above)"]="a table of the commands, each run by the session below"
)
declare -A ran=()
run_block() { ran["$1|$2"]=1; }

# blocks <file>: "<file>|<first line>" of each code block, indented (after a
# blank line, outside a fence; blank lines inside it do not end it) or fenced.
blocks() {
  awk -v file="$1" '
    /^```/ { if (fenced) { fenced = 0 } else { fenced = 1; first = 1 } blank = 0; next }
    fenced { if (first) { print file "|" $0; first = 0 } next }
    /^    / { if (blank && !inside) { s = $0; sub(/^    /, "", s); print file "|" s } inside = 1; blank = 0; next }
    /^$/ { blank = 1; next }
    { blank = 0; inside = 0 }' "$source_dir/$1"
}

# block <file> <heading> <n>: the n-th indented code block (1 = first) after
# the line that starts with <heading>, its indent taken off.
block() {
  awk -v heading="$2" -v want="$3" '
    index($0, heading) == 1 { found = 1; next }
    !found { next }
    /^    / { if (!inside) { inside = 1; n++ } if (n == want) print substr($0, 5); next }
    /^$/ { if (inside && n == want) exit; inside = 0; next }
    { if (inside && n == want) exit; inside = 0 }' "$source_dir/$1"
}

# block_with <file> <line>: the indented code block that holds <line>.
block_with() {
  awk -v want="    $2" '
    /^    / { b = b substr($0, 5) "\n"; if ($0 == want) hit = 1; next }
    { if (hit) { printf "%s", b; hit = 0; done = 1; exit } b = "" }
    END { if (hit && !done) printf "%s", b }' "$source_dir/$1"
}

# field_names <text>: the names before ": " of each line, in order.
field_names() { sed -n 's/^\([A-Z_0-9]*\): .*/\1/p' <<<"$1" | tr '\n' ' '; }

# --- docs/reference-server.md: set-up (from the source root into an empty
# directory of its own), then the admin examples in that directory.
setup=$(block docs/reference-server.md "## Set-up" 1)
[[ $setup == *"tarnwall-refserver serve"* ]] || fail "no set-up block found in docs/reference-server.md"
run_block docs/reference-server.md "$(head -n 1 <<<"$setup")"
mkdir "$work/server-tmp"
(
  cd "$root" || exit 1
  export TMPDIR=$work/server-tmp
  eval "$setup" 2>"$work/server.log"
  echo $! >"$work/server.pid"
  wait
) &
for _ in $(seq 1 150); do compgen -G "$work/server-tmp/*/ports" >/dev/null && break; sleep 0.1; done
server=$(cat "$work/server.pid" 2>/dev/null)
dir=$(compgen -G "$work/server-tmp/*/ports" | head -n 1)
dir=${dir%/ports}
if [[ -z $dir || ! -s $dir/ports ]]; then
  fail "the set-up did not start the server: $(cat "$work/server.log" 2>/dev/null)"
else
  for f in seed.txt stats-en.html stats-sv.html signed-setup.bin dev-tls/admin.token; do
    [[ -s $dir/$f ]] || fail "the set-up made no $f"
  done
  cd "$dir" || exit 1
  PATH=$build_dir/tools/reference-server:$build_dir/tools/sign:$PATH
  example=$(block docs/reference-server.md "With curl:" 1)
  run_block docs/reference-server.md "$(head -n 1 <<<"$example")"
  out=$(eval "$example")
  grep -q '"added": 2' <<<"$out" || fail "the curl example did not add two new addresses: $out"
  grep -q '"version": "2.1.16"' <<<"$out" || fail "the curl example did not publish 2.1.16: $out"
  example=$(block docs/reference-server.md "Or with the built-in client" 1)
  run_block docs/reference-server.md "$(head -n 1 <<<"$example")"
  out=$(eval "$example" 2>&1)
  status=$?
  [[ $status == 0 ]] || fail "the built-in client's examples failed ($status): $out"
  grep -q '"added": 2' <<<"$out" || fail "the built-in client's example did not add two new addresses: $out"
  grep -q '"removed": 1' <<<"$out" || fail "the built-in client's example did not remove an address: $out"
  grep -q '"expectedCountDrift": 1' <<<"$out" || fail "the built-in client's state does not show the drift: $out"

  # --- docs/installer-signature.md: the identity of a certificate and the
  # signing, on the development signer the set-up made.
  cd "$dir/dev-tls" || exit 1
  example=$(block docs/installer-signature.md "certificate:" 1)
  run_block docs/installer-signature.md "$example"
  out=$(eval "$example" 2>&1)
  [[ $out == *"$(cat signer.sha256)"* ]] || fail "the identity example does not give dev-tls.sh's identity: $out"
  example=$(block docs/installer-signature.md "## Signing" 1)
  run_block docs/installer-signature.md "$example"
  printf 'an installer' >in
  out=$(eval "$example" 2>&1) || fail "the signing example failed: $out"
  (($(stat -c %s out 2>/dev/null || echo 0) > $(stat -c %s in))) || fail "the signing example wrote no signed file"
  cd "$work" || exit 1
fi
[[ -n $server ]] && kill "$server" 2>/dev/null
server=

# --- docs/operating.md: the settings example is a settings file.
example=$(awk '/^```json$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source_dir/docs/operating.md")
run_block docs/operating.md "$(head -n 1 <<<"$example")"
python3 -c 'import json, sys; json.loads(sys.argv[1])' "$example" 2>/dev/null ||
  fail "the settings example of docs/operating.md is no JSON: $example"

# end_shown <file>: what a failed run left, named by the service's PID lines
# in its output: each service process and the supervisor that started it.
end_shown() {
  local pid parent
  while read -r pid; do
    parent=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    kill "$pid" 2>/dev/null
    [[ -n $parent && $parent != 1 ]] && kill "$parent" 2>/dev/null
  done < <(sed -n 's/^PID: \([0-9]*\)$/\1/p' "$1" | sort -u)
}

# session <text>: runs a session by hand without its first line (the shell
# in a namespace: this test runs in one) and its last (exit), from the root.
# The reader's "soon" between start and query is a wait for RUNNING and for
# the service's first log line (20 s at most each): the query as written must
# then show a service that runs. Its state
# directory (mktemp -d, left for the reader to look at) is made in this
# test's folder, so the run leaves nothing behind.
session() {
  local body
  body=$(sed '1d;$d' <<<"$1")
  # shellcheck disable=SC2016 # expanded by the session's shell
  local soon='for _ in $(seq 100); do tarnwall-sc query Tarnwall | grep -q "STATE: 4 RUNNING" && break; sleep 0.2; done
for _ in $(seq 100); do [[ -s $TARNWALL_SM_DIR/program/tarnwall.log ]] && break; sleep 0.2; done'
  # Into a file, not the caller's pipe: a service left running by a failed
  # session (its supervisor holds the output) must not hold the test.
  (cd "$root" && { sed -n '1,/^tarnwall-sc start /p' <<<"$body"; echo "$soon"; sed '1,/^tarnwall-sc start /d' <<<"$body"; } |
    TMPDIR=$work bash -e >"$work/session.out" 2>&1)
  local status=$?
  cat "$work/session.out"
  ((status == 0)) || end_shown "$work/session.out"
  return "$status"
}

# --- docs/service-manager.md: the session by hand; its query output shows
# the fields the real one prints.
example=$(block docs/service-manager.md "A session by hand" 1)
run_block docs/service-manager.md "$(head -n 1 <<<"$example")"
[[ $(head -n 1 <<<"$example") == "tests/support/in-private-netns.sh bash"* ]] ||
  fail "the session by hand does not start in a private namespace"
out=$(session "$example")
status=$?
[[ $status == 0 ]] || fail "the session by hand failed ($status): $out"
grep -q 'STATE: 4 RUNNING' <<<"$out" || fail "the session's query did not show the service running: $out"
grep -q 'STATE: 1 STOPPED' <<<"$out" || fail "the session did not stop the service: $out"
shown=$(block_with docs/service-manager.md "STATE: 4 RUNNING")
run_block docs/service-manager.md "SERVICE_NAME: Tarnwall"
real=$(awk '/^SERVICE_NAME: / { n++ } n == 2 && /^[A-Z_0-9]*: / { print; next } n == 2 { exit }' <<<"$out")
[[ $(field_names "$shown") == "$(field_names "$real")" ]] ||
  fail "docs/service-manager.md shows the query's fields as '$(field_names "$shown")', the query prints '$(field_names "$real")'"

# --- CONTRIBUTING.md: part of the suite, and the service debugged by hand.
# Its CTest runs get a build tree of their own to write their records in
# (Testing/), so the run of the suite this test is part of keeps its own.
example=$(block CONTRIBUTING.md "## Running part of the suite" 1)
run_block CONTRIBUTING.md "$(head -n 1 <<<"$example")"
mkdir -p "$work/ctest-root/build"
ln -s "$source_dir/tools" "$work/ctest-root/tools"
ln -s "$source_dir/tests" "$work/ctest-root/tests"
for entry in "$build_dir"/* "$build_dir"/.[!.]*; do
  [[ -e $entry && $(basename "$entry") != Testing ]] && ln -s "$entry" "$work/ctest-root/build/"
done
out=$(cd "$work/ctest-root" && bash -e <<<"$example" 2>&1)
status=$?
[[ $status == 0 ]] || fail "CONTRIBUTING's part of the suite failed ($status): $(tail -n 20 <<<"$out")"
grep -q 'tests passed' <<<"$out" || fail "CONTRIBUTING's part of the suite ran no test: $(tail -n 20 <<<"$out")"
example=$(block CONTRIBUTING.md "## Debugging the service" 1)
run_block CONTRIBUTING.md "$(head -n 1 <<<"$example")"
out=$(session "$example")
status=$?
[[ $status == 0 ]] || fail "CONTRIBUTING's debugging session failed ($status): $out"
grep -q '^PID: [1-9]' <<<"$out" || fail "CONTRIBUTING's debugging session shows no process: $out"
grep -q 'tarnwall: ' <<<"$out" || fail "CONTRIBUTING's debugging session shows no log line: $out"

# --- README: the install, as root, into an empty /usr/local and /run of a
# private mount namespace; then the panel runs offscreen for a few seconds,
# the registration is the one docs/service-manager.md shows, and the
# README's way to take it away works. Its first line is the build this test
# runs on.
example=$(block README.md "## Installing on Linux" 1)
run_block README.md "$(head -n 1 <<<"$example")"
[[ $(head -n 1 <<<"$example") == "make build" ]] || fail "the README's install does not start with make build"
if [[ $(id -u) != 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "SKIPPED: the README's install needs root and a private mount namespace"
  skipped=1
else
  # Without sudo (a minimal machine) the commands run as the root this is.
  sudo_shim='command -v sudo >/dev/null || sudo() { "$@"; }'
  install_script="$sudo_shim
export PATH=/usr/local/bin:\$PATH QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/run
mount -t tmpfs tmpfs /usr/local && mount -t tmpfs tmpfs /run
$(sed '1d;$d' <<<"$example")
tarnwall-sc query Tarnwall
tarnwall-sc qconfig Tarnwall
set +e; timeout 5 $(tail -n 1 <<<"$example"); panel=\$?; set -e
[[ \$panel == 124 ]] || { echo \"the panel did not stay up (\$panel)\"; exit 1; }
tarnwall-sc stop Tarnwall
tarnwall-sc delete Tarnwall"
  mkdir -m 700 "$work/run"
  (cd "$root" && unshare -m --propagation private bash -e <<<"$install_script" >"$work/install.out" 2>&1)
  status=$?
  out=$(cat "$work/install.out")
  ((status == 0)) || end_shown "$work/install.out"
  [[ $status == 0 ]] || fail "the README's install failed ($status): $out"
  grep -q 'STATE: 1 STOPPED' <<<"$out" || fail "the README's install did not stop the service: $out"
  shown=$(block_with docs/service-manager.md "START_TYPE: 2 AUTO_START")
  real=$(awk '/^START_TYPE: / { p = 1 } p && /^[A-Z_0-9]*: / { print } /^FAILURE_ACTIONS_ON_NON_CRASH: / { exit }' <<<"$out")
  [[ $(field_names "$(grep -v '^SERVICE_NAME' <<<"$shown")") == "$(field_names "$real")" ]] ||
    fail "docs/service-manager.md shows the registration's fields as '$(field_names "$shown")', qconfig prints: $real"
  [[ ! -e /usr/local/lib/tarnwall/tarnwall-service ]] || fail "the install reached the machine's own /usr/local"
fi

# --- Every block is run above or named with its reason.
mapfile -t docs < <(cd "$source_dir" && ls docs/*.md)
for f in README.md CONTRIBUTING.md "${docs[@]}"; do
  while IFS= read -r key; do
    [[ -n ${ran[$key]-} || -n ${not_run[$key]-} ]] || fail "a block no test runs: $key"
  done < <(blocks "$f")
done
for key in "${!not_run[@]}"; do
  blocks "${key%%|*}" | grep -qxF -- "$key" || fail "a block named as not run is gone: $key"
done
grep -q '/S' "$source_dir/tests/windows/install-e2e.sh" || fail "install-e2e.sh no longer runs the installer silently"

if ((failures > 0)); then
  echo "doc examples: $failures failures" >&2
  exit 1
fi
if [[ -n ${skipped-} ]]; then exit 77; fi
echo "doc examples: every example ran as written"
