#!/usr/bin/env bash
# The Windows installer trust check with real Authenticode signatures, under
# Wine: copies of the cross-built trust_signer_check.exe are signed with
# osslsigncode by two code-signing certificates of one test CA (the vendor
# and another signer), and the check, trusting the test CA, must accept
# exactly the listed signer, and read the release and the installer's name
# from the program's version resource; then whole update phases with the system's backends: the other
# signer's installer is deleted and never runs, the vendor's installer
# offered as another release is deleted and never runs, and offered as its
# own release it is started.
#
#   trust-signer-check.sh <trust_signer_check.exe>   (under tests/support/run-under-wine.sh)
# Exit 77 (skipped) when osslsigncode is missing.
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
exe=${1:?usage: trust-signer-check.sh <trust_signer_check.exe>}
sign_in_place=$(cd "$(dirname "$0")/../../installer" && pwd -P)/sign-in-place.sh
command -v osslsigncode >/dev/null || { echo "SKIPPED: osslsigncode is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-authenticode.XXXXXX")
check() { timeout 120 wine "$work/check.exe" "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [[ -f "$work/ca.der" ]] && check remove-root "$work/ca.der" >/dev/null
  [[ -f "$work/dated-ca.der" ]] && check remove-root "$work/dated-ca.der" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

die() { echo "FAIL $*"; exit 1; }
cat > ca.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
cat > leaf.ext <<'CNF'
[v3]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
openssl req -x509 -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall Authenticode Test Root" -days 2 \
  -keyout ca.key -out ca.pem -extensions v3 -set_serial 1 2>/dev/null || die "cannot make the test CA"
openssl x509 -in ca.pem -outform DER -out ca.der
serial=100
for signer in vendor other; do
  openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall test $signer" \
    -keyout "$signer.key" -out "$signer.csr" 2>/dev/null || die "cannot make $signer"
  openssl x509 -req -in "$signer.csr" -CA ca.pem -CAkey ca.key -set_serial $((serial++)) -days 1 \
    -extfile leaf.ext -extensions v3 -out "$signer.pem" 2>/dev/null || die "cannot certify $signer"
  osslsigncode sign -certs "$signer.pem" -key "$signer.key" -h sha256 -in "$exe" -out "signed-$signer.exe" \
    >/dev/null || die "osslsigncode cannot sign for $signer"
  openssl x509 -in "$signer.pem" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r |
    cut -d' ' -f1 > "$signer.sha256"
done
# The signer's chain, judged by the product after WinVerifyTrust (whose
# policy under Wine passes the first two): a root in no store (the signature
# carries the root), a leaf whose intermediate the signature leaves out, a
# signer outside its validity; and the same intermediate carried, which
# passes. Each signer's key is listed, so only the chain decides.
sign() {  # sign <out> <key> <certificate files...>
  local out=$1 key=$2
  shift 2
  cat "$@" > "$out.certs"
  osslsigncode sign -certs "$out.certs" -key "$key" -h sha256 -in "$exe" -out "$out" >/dev/null ||
    die "osslsigncode cannot sign $out"
}
key_of() { openssl x509 -in "$1" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1; }
ca_ext='[v3]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid'
printf '%s\n' "$ca_ext" > ca.ext
openssl req -x509 -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall Stranger Root" -days 2 \
  -keyout stranger.key -out stranger.pem -extensions v3 -set_serial 2 2>/dev/null || die "cannot make the stranger CA"
openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall Test Intermediate" \
  -keyout inter.key -out inter.csr 2>/dev/null || die "cannot make the intermediate"
openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -set_serial $((serial++)) -days 1 \
  -extfile ca.ext -extensions v3 -out inter.pem 2>/dev/null || die "cannot certify the intermediate"
for leaf in stray:stranger deep:inter; do
  name=${leaf%%:*} issuer=${leaf#*:}
  openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall test $name" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null || die "cannot make $name"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial $((serial++)) -days 1 \
    -extfile leaf.ext -extensions v3 -out "$name.pem" 2>/dev/null || die "cannot certify $name"
done
# A signer whose validity ended yesterday: only `openssl ca` sets past dates.
mkdir -p ca-db
: > ca-db/index.txt
cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $work/ca-db/index.txt
new_certs_dir = $work/ca-db
serial = $work/ca-db/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
echo 1000 > ca-db/serial
openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall test expired" \
  -keyout expired.key -out expired.csr 2>/dev/null || die "cannot make the expired signer"
openssl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem -notext \
  -startdate "$(date -u -d '-3 days' +%y%m%d%H%M%SZ)" -enddate "$(date -u -d '-1 day' +%y%m%d%H%M%SZ)" \
  -extfile leaf.ext -extensions v3 >/dev/null 2>&1 || die "cannot certify the expired signer"
# Signatures dated by an RFC 3161 timestamp of the development authority
# (tools/dev-tsa.pl, through the installer's signing script), under a root
# of their own valid since days ago (`openssl ca -selfsign` sets past dates),
# as is its time-stamping certificate: one by a signer whose validity ends
# seconds after it signs, checked once it has ended (the timestamp lies
# within its validity: valid), one by a signer whose validity ended yesterday
# (the timestamp lies after it: refused).
ago() { date -u -d "$1" +%y%m%d%H%M%SZ; }
openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall Dated Test Root" \
  -keyout dated-ca.key -out dated-ca.csr 2>/dev/null || die "cannot make the dated root"
openssl ca -batch -selfsign -config ca-db/ca.cnf -keyfile dated-ca.key -in dated-ca.csr -out dated-ca.pem -notext \
  -startdate "$(ago '-5 days')" -enddate "$(ago '+2 days')" -extfile ca.ext -extensions v3 >/dev/null 2>&1 ||
  die "cannot make the dated root"
openssl x509 -in dated-ca.pem -outform DER -out dated-ca.der
printf '%s\n' '[v3]' 'basicConstraints = critical, CA:FALSE' 'keyUsage = critical, digitalSignature' \
  'extendedKeyUsage = critical, timeStamping' > tsa.ext
for who in tsa:tsa.ext:'+1 day' ending:leaf.ext:'+15 seconds' lapsed:leaf.ext:'-1 day'; do
  IFS=: read -r name ext to <<<"$who"
  openssl req -new -newkey rsa:2048 -nodes -config ca.cnf -subj "/CN=Tarnwall dated test $name" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null || die "cannot make $name"
  openssl ca -batch -config ca-db/ca.cnf -cert dated-ca.pem -keyfile dated-ca.key -in "$name.csr" -out "$name.pem" \
    -notext -startdate "$(ago '-4 days')" -enddate "$(ago "$to")" -extfile "$ext" -extensions v3 >/dev/null 2>&1 ||
    die "cannot certify $name"
done
dated() {  # dated <out> <signer>
  cp "$exe" "$1"
  "$sign_in_place" osslsigncode "$2.pem" "$2.key" --tsa tsa.pem tsa.key "$1" ||
    die "cannot sign and date $1"
}
dated ending-dated-within.exe ending
dated lapsed-dated-after.exe lapsed
sign untrusted-root.exe stray.key stray.pem stranger.pem
sign leaf-only.exe deep.key deep.pem
sign leaf-and-intermediate.exe deep.key deep.pem inter.pem
sign expired.exe expired.key expired.pem
stray=$(key_of stray.pem)
deep=$(key_of deep.pem)
expired=$(key_of expired.pem)
lapsed=$(key_of lapsed.pem)
ending=$(key_of ending.pem)

cp "$exe" check.exe
cp "$exe" unsigned.exe
cp signed-vendor.exe tampered.exe
printf 'X' | dd of=tampered.exe bs=1 seek=2048 conv=notrunc status=none
vendor=$(cat vendor.sha256)
other=$(cat other.sha256)

check add-root ca.der >/dev/null || die "cannot add the test CA to the ROOT store"
check add-root dated-ca.der >/dev/null || die "cannot add the dated root to the ROOT store"
failed=0
# A trusted file is reported with the release and the name its version
# resource gives (the program is built as the installer of release 9.0.0).
while read -r file keys expected what; do
  got=$(check verify "$file" "$keys")
  [[ "$expected" == trusted ]] && expected="trusted 9.0.0.0 tarnwall-setup"
  if [[ "$got" == "$expected" ]]; then
    echo "ok   $what: $got"
  else
    echo "FAIL $what: expected $expected, got '${got}'"
    failed=1
  fi
done <<CASES
signed-vendor.exe $vendor trusted the vendor's signature
signed-other.exe $vendor untrusted another code signer of the same trusted CA
signed-other.exe $vendor,$other trusted another signer once listed (a key roll-over)
tampered.exe $vendor untrusted the vendor's signature over altered bytes
unsigned.exe $vendor untrusted no signature
CASES

# The signer that signed within its validity has expired by now.
for _ in $(seq 60); do openssl x509 -in ending.pem -noout -checkend 0 >/dev/null || break; sleep 1; done
while read -r file keys expected what; do
  got=$(check verify "$file" "$keys")
  alone=$(check winverifytrust "$file")
  [[ "$expected" == trusted ]] && expected="trusted 9.0.0.0 tarnwall-setup"
  if [[ "$got" == "$expected" ]]; then
    echo "ok   $what: $got (WinVerifyTrust alone: $alone)"
  else
    echo "FAIL $what: expected $expected, got '${got}' (WinVerifyTrust alone: $alone)"
    failed=1
  fi
done <<CASES
untrusted-root.exe $stray untrusted chain ending at a root in no store
leaf-only.exe $deep untrusted chain that stops at the leaf (its intermediate not carried)
expired.exe $expired untrusted signer whose validity ended yesterday
ending-dated-within.exe $ending trusted expired signer, timestamped within its validity
lapsed-dated-after.exe $lapsed untrusted expired signer, timestamped after its validity ended
leaf-and-intermediate.exe $deep trusted leaf with its intermediate carried in the signature
CASES

# Whole phases: each in a directory of its own, the signed program as the
# downloaded installer; a started installer leaves ran.txt beside itself.
phase() {  # phase <name> <installer> [<offered>] -> prints kept/deleted
  mkdir -p "$work/$1"
  check phase "$(winepath -w "$work/$1" 2>/dev/null)" "$2" "$vendor" "${3:-9.0.0}"
}
# The vendor's own installer of release 9.0.0 offered as 9.1.0: its version
# resource names 9.0.0.0, not the release offered.
got=$(phase older signed-vendor.exe 9.1.0)
sleep 2
if [[ "$got" == deleted && ! -e "$work/older/ran.txt" ]]; then
  echo "ok   phase with the vendor's 9.0.0 installer offered as 9.1.0: deleted, never run"
else
  echo "FAIL phase with the vendor's 9.0.0 installer offered as 9.1.0: '$got', ran: $([[ -e "$work/older/ran.txt" ]] && echo yes || echo no)"
  failed=1
fi
got=$(phase other signed-other.exe)
sleep 2
if [[ "$got" == deleted && ! -e "$work/other/ran.txt" && ! -e "$work/other/TarnwallUpdate.exe" ]]; then
  echo "ok   phase with another signer's installer: deleted, never run"
else
  echo "FAIL phase with another signer's installer: '$got', ran: $([[ -e "$work/other/ran.txt" ]] && echo yes || echo no)"
  failed=1
fi
got=$(phase vendor signed-vendor.exe)
for _ in $(seq 100); do [[ -s "$work/vendor/ran.txt" ]] && break; sleep 0.2; done
if [[ "$got" == kept ]] && grep -q '/verysilent /norestart /forcenocloseapplications /suppressmsgboxes' "$work/vendor/ran.txt" 2>/dev/null; then
  echo "ok   phase with the vendor's installer: started with the four switches"
else
  echo "FAIL phase with the vendor's installer: '$got', ran: $(cat "$work/vendor/ran.txt" 2>/dev/null)"
  failed=1
fi
[[ $failed == 0 ]] && echo "trust-signer-check: all checks passed"
exit $failed
