#!/usr/bin/env bash
# Every program explains itself the same way: --help prints the usage on
# standard output (the text docs/operating.md shows) and exits 0, --version prints "<program> <version>" and
# exits 0, and a bad argument is named on standard error and exits 2. The
# scripts answer --help with their usage. Runs nothing that needs rights or
# a network: every refusal comes before any work.
#
#   command_line_test.sh <version> <source dir> <program>...
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
version=${1:?usage: command_line_test.sh <version> <source dir> <program>...}
source_dir=$2
shift 2
declare -A program
for p in "$@"; do program[$(basename "$p")]=$p; done
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run <program> <args...>: status in $status, outputs in $work/out, $work/err.
run() {
  local name=$1
  shift
  "${program[$name]}" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

for name in "${!program[@]}"; do
  run "$name" --help
  [[ $status == 0 ]] || fail "$name --help exited $status"
  grep -q "usage: $name" "$work/out" || fail "$name --help printed no usage: $(head -c 200 "$work/out")"
  [[ ! -s $work/err ]] || fail "$name --help wrote to standard error: $(head -c 200 "$work/err")"
  # docs/operating.md shows the same text, indented, after "`<name> --help`:".
  documented=$(awk -v label="\`$name --help\`:" '
    $0 == label { inside = 1; next }
    inside && /^[^ ]/ { exit }
    inside && !started && $0 == "" { next }
    inside { started = 1; sub(/^    /, ""); print }' "$source_dir/docs/operating.md")
  [[ $documented == "$(cat "$work/out")" ]] ||
    fail "$name --help differs from docs/operating.md: $(diff <(echo "$documented") "$work/out" | head -c 300)"
  run "$name" --version
  [[ $status == 0 ]] || fail "$name --version exited $status"
  [[ $(cat "$work/out") == "$name $version" ]] || fail "$name --version printed '$(cat "$work/out")'"
done

# A certificate for servers, not for code: the signing tool refuses it
# before it signs anything.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" -days 1 \
  -subj /CN=localhost -addext extendedKeyUsage=serverAuth 2>/dev/null || fail "openssl could not make a certificate"
printf 'content' >"$work/in"

# The admin rows are refused for their words alone, with no token at hand
# and no server listening.
unset TARNWALL_REFSERVER_TOKEN
# program | arguments | exit status | what standard error must name
table=(
  "tarnwall-service|-x|2|unknown argument -x"
  "tarnwall-service|run now|2|unknown argument run"
  "tarnwall-sc||2|missing command"
  "tarnwall-sc|frob Tarnwall|2|unknown command frob"
  "tarnwall-sc|query|2|query: missing service name"
  "tarnwall-sc|create Tarnwall|2|create: missing binary"
  "tarnwall-sc|query Tarnwall extra|2|query: unexpected argument extra"
  "tarnwall-refserver||2|missing mode"
  "tarnwall-refserver|frob|2|unknown mode frob"
  "tarnwall-refserver|serve --port 99999 --cert c --key k|2|bad --port: 99999 (a whole number from 0 to 65535)"
  "tarnwall-refserver|serve --port -1 --cert c --key k|2|bad --port: -1"
  "tarnwall-refserver|serve --port 8443x --cert c --key k|2|bad --port: 8443x"
  "tarnwall-refserver|serve --admin-port abc --cert c --key k|2|bad --admin-port: abc"
  "tarnwall-refserver|serve --port 99999999999999999999|2|bad --port: 99999999999999999999"
  "tarnwall-refserver|serve --frob|2|unknown option --frob"
  "tarnwall-refserver|serve --port 0|2|--cert and --key are required"
  "tarnwall-refserver|serve --cert c --key k --statistics sv|2|--statistics wants LANG=FILE"
  "tarnwall-refserver|seed -5|2|bad COUNT: -5"
  "tarnwall-refserver|seed ten|2|bad COUNT: ten"
  "tarnwall-refserver|seed|2|missing COUNT"
  "tarnwall-refserver|admin --admin-port 70000 state|2|bad --admin-port: 70000"
  "tarnwall-refserver|admin|2|missing COMMAND"
  "tarnwall-refserver|admin frob|2|unknown admin command frob"
  "tarnwall-refserver|admin add|2|add: missing ADDR"
  "tarnwall-refserver|admin release 2.1.15|2|release: missing FILE"
  "tarnwall-refserver|admin state extra|2|state: unexpected argument extra"
  "tarnwall-refserver|admin drift many|2|bad N: many"
  "tarnwall-sign||2|--cert is required"
  "tarnwall-sign|--cert|2|--cert wants a file"
  "tarnwall-sign|--cert c.pem in out|2|--key is required"
  "tarnwall-sign|--cert c.pem --key k.pem in|2|wants two files"
  "tarnwall-sign|--frob --cert c.pem --key k.pem in out|2|unknown option --frob"
  "tarnwall-sign|--release 2.1.15 --cert c.pem --key k.pem --release 2.1.16 in out|2|--release given twice"
  "tarnwall-sign|--cert a.pem --key k.pem --cert b.pem in out|2|--cert given twice"
  "tarnwall-sign|--cert $work/server.pem --key $work/server.key $work/in $work/signed|1|is not for code signing"
  "tarnwall-panel|-platform offscreen --colour red|2|unknown argument --colour"
  "tarnwall-panel|-platform offscreen --language|2|--language needs a value"
  "tarnwall-panel-render||2|missing OUT.png"
  "tarnwall-panel-render|--fast|2|unknown option --fast"
  "tarnwall-panel-render|$work/x.png soon|2|bad WAIT_MS: soon"
  "tarnwall-panel-render|$work/x.png -5|2|bad WAIT_MS: -5"
  "tarnwall-panel-render|$work/a.png 0 $work/b.png $work/c.png extra|2|unexpected argument extra"
)
for row in "${table[@]}"; do
  IFS='|' read -r name arguments expected text <<<"$row"
  # A build without Qt has no panel programs.
  [[ -n ${program[$name]-} ]] || { [[ $name == tarnwall-panel* ]] || fail "no program $name given"; continue; }
  # shellcheck disable=SC2086 # the arguments are words of the table row
  run "$name" $arguments
  [[ $status == "$expected" ]] || fail "$name $arguments: exited $status, expected $expected"
  grep -qF -- "$text" "$work/err" || fail "$name $arguments: standard error does not say '$text': $(head -c 300 "$work/err")"
  if [[ $expected == 2 ]] && ! grep -q "usage: $name" "$work/err"; then fail "$name $arguments: no usage after the refusal"; fi
done
[[ ! -e $work/signed.signing && ! -e $work/signed ]] || fail "the signing tool wrote a file with a certificate not for code signing"

# Every script of tools/ and tests/ (a file that starts with #!; the sourced
# libraries have none) answers --help with its usage and does nothing else,
# and refuses an unknown option, naming it, with exit 2, before any work.
mapfile -t scripts < <(cd "$source_dir" && grep -rlI --exclude-dir=.git -m1 '^#!' tools tests | sort)
((${#scripts[@]} > 20)) || fail "only ${#scripts[@]} scripts found under tools/ and tests/"
for script in "${scripts[@]}"; do
  [[ $(head -c 2 "$source_dir/$script") == '#!' ]] || continue
  case $(head -n 1 "$source_dir/$script") in
    *python3*) interpreter="python3" ;;
    *perl*) interpreter="perl" ;;
    '#!/bin/sh'*) interpreter="sh" ;;
    *) interpreter="bash" ;;
  esac
  out=$(cd "$work" && "$interpreter" "$source_dir/$script" --help 2>&1)
  status=$?
  [[ $status == 0 ]] || fail "$script --help exited $status"
  grep -q "$(basename "$script")" <<<"$out" || fail "$script --help does not show its usage: $(head -c 200 <<<"$out")"
  out=$(cd "$work" && "$interpreter" "$source_dir/$script" --no-such-option 2>&1 >/dev/null)
  status=$?
  [[ $status == 2 ]] || fail "$script --no-such-option exited $status, expected 2"
  grep -q -- "--no-such-option" <<<"$out" || fail "$script --no-such-option does not name it: $(head -c 200 <<<"$out")"
done
for f in "$work"/* "$work"/.[!.]*; do
  [[ -e $f ]] || continue
  [[ $(basename "$f") =~ ^(out|err|in|server\.(pem|key))$ ]] || fail "a --help left $f behind"
done

if ((failures > 0)); then
  echo "command line: $failures failures" >&2
  exit 1
fi
echo "command line: every program and script explains itself"
