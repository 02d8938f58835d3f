#!/usr/bin/env bash
# The docs' examples, run as they are written: the reference server's set-up
# and its admin examples (docs/reference-server.md), the host service
# manager's session by hand (docs/service-manager.md) and the README's
# install. Each runs from a directory that looks like the source root to it
# (tools/, tests/ and build/ at hand), so the text runs verbatim. Run inside a
# private network namespace (tests/support/in-private-netns.sh): the server's
# ports are fixed and the service makes its filter table.
#
#   doc_examples_test.sh <source dir> <build dir>
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
source_dir=${1:?usage: doc_examples_test.sh <source dir> <build dir>}
build_dir=${2:?usage: doc_examples_test.sh <source dir> <build dir>}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for p in tools/reference-server/tarnwall-refserver tools/sign/tarnwall-sign tools/service-manager/tarnwall-sc \
  service/tarnwall-service; do
  [[ -x $build_dir/$p ]] || { echo "SKIPPED: $build_dir/$p is not built"; exit 77; }
done
command -v curl >/dev/null || { echo "SKIPPED: curl is not installed: the docs' curl examples cannot run"; exit 77; }

# The docs run the programs by name, from the build's folders.
PATH=$build_dir/tools/reference-server:$build_dir/tools/sign:$PATH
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

# --- docs/reference-server.md: set-up, then the admin examples.
setup=$(block docs/reference-server.md "## Set-up" 1)
[[ $setup == *"tarnwall-refserver serve"* ]] || fail "no set-up block found in docs/reference-server.md"
mkdir "$work/server"
(
  cd "$work/server" || exit 1
  ln -s "$root/tools" tools
  eval "$setup" 2>server.log
  echo $! >server.pid
  wait
) &
for _ in $(seq 1 100); do [[ -s $work/server/ports ]] && break; sleep 0.1; done
server=$(cat "$work/server/server.pid" 2>/dev/null)
if [[ ! -s $work/server/ports ]]; then
  fail "the set-up did not start the server: $(cat "$work/server/server.log" 2>/dev/null)"
else
  for f in seed.txt stats-en.html stats-sv.html signed-setup.bin dev-tls/admin.token; do
    [[ -s $work/server/$f ]] || fail "the set-up made no $f"
  done
  cd "$work/server" || exit 1
  out=$(eval "$(block docs/reference-server.md "With curl:" 1)")
  grep -q '"added": 2' <<<"$out" || fail "the curl example did not add two new addresses: $out"
  grep -q '"version": "2.1.16"' <<<"$out" || fail "the curl example did not publish 2.1.16: $out"
  first=$(block docs/reference-server.md "Or with the built-in client" 1 | head -n 1)
  out=$(eval "$first")
  grep -q '"added": 2' <<<"$out" || fail "the built-in client's example did not add two new addresses: $out"
  cd "$work" || exit 1
fi
[[ -n $server ]] && kill "$server" 2>/dev/null
server=

# --- docs/service-manager.md: the session by hand, without its first line
# (the shell in a namespace: this test runs in one) and its last (exit).
session=$(block docs/service-manager.md "A session by hand" 1)
[[ $(head -n 1 <<<"$session") == "tests/support/in-private-netns.sh bash"* ]] ||
  fail "the session by hand does not start in a private namespace"
# Its state directory (mktemp -d, left for the reader to look at) is made in
# this test's folder, so the run leaves nothing behind. The reader's "soon"
# between start and query is a wait for RUNNING (20 s at most): the query as
# written must then show a service that runs, not one still starting.
body=$(sed '1d;$d' <<<"$session")
# shellcheck disable=SC2016 # expanded by the session's shell
soon='for _ in $(seq 100); do tarnwall-sc query Tarnwall | grep -q "STATE: 4 RUNNING" && break; sleep 0.2; done'
out=$(cd "$root" && { sed -n '1,/^tarnwall-sc start /p' <<<"$body"; echo "$soon"; sed '1,/^tarnwall-sc start /d' <<<"$body"; } |
  TMPDIR=$work bash -e 2>&1)
status=$?
[[ $status == 0 ]] || fail "the session by hand failed ($status): $out"
grep -q 'STATE: 4 RUNNING' <<<"$out" || fail "the session's query did not show the service running: $out"
grep -q 'STATE: 1 STOPPED' <<<"$out" || fail "the session did not stop the service: $out"

# --- README: the install rules put the programs where the README says.
if cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  for p in lib/tarnwall/tarnwall-service bin/tarnwall-sc; do
    [[ -x $work/prefix/$p ]] || fail "cmake --install did not install $p: $(cat "$work/install.log")"
  done
  if [[ -x $build_dir/panel/tarnwall-panel && ! -x $work/prefix/bin/tarnwall-panel ]]; then
    fail "cmake --install did not install the panel"
  fi
  grep -q 'cmake --install build' "$source_dir/README.md" || fail "the README has no install section"
  "$work/prefix/lib/tarnwall/tarnwall-service" --version | grep -q '^tarnwall-service ' ||
    fail "the installed service does not run"
else
  fail "cmake --install failed: $(cat "$work/install.log")"
fi

if ((failures > 0)); then
  echo "doc examples: $failures failures" >&2
  exit 1
fi
echo "doc examples: every example ran as written"
