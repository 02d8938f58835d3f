# shellcheck shell=bash
# Shell functions for Wine tests that need Wine's system certificate store
# to hold a development CA. Source from bash.
#
# Wine fills its "ROOT" store from the host's CA bundle in /etc/ssl/certs. A
# test puts its own bundle there, but only inside a private mount namespace
# of its own, so the machine's store is never touched:
#
#   wine_private_mounts "$0" "$@"   first thing in the script: re-runs it in
#                                   a private mount namespace (exit 77 where
#                                   none can be made)
#   wine_trust_ca <ca.pem>...       then: /etc/ssl/certs holds the host's
#                                   bundle plus these CAs, for this namespace
#
# Wine reads the bundle when a prefix is made, so a test that trusts a CA
# makes its prefix after wine_trust_ca and shares it with no other test.

wine_private_mounts() {
  [[ ${TARNWALL_WINE_PRIVATE_MOUNTS:-} == 1 ]] && return 0
  export TARNWALL_WINE_PRIVATE_MOUNTS=1
  if [[ $(id -u) == 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private -- bash "$@"
  fi
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --mount -- bash "$@"
  fi
  echo "SKIPPED: no private mount namespace can be made here for Wine's certificate store"
  exit 77
}

wine_trust_ca() {
  [[ ${TARNWALL_WINE_PRIVATE_MOUNTS:-} == 1 ]] || { echo "wine_trust_ca: not in a private mount namespace" >&2; return 1; }
  local store
  store=$(mktemp -d "${TMPDIR:-/tmp}/tarnwall-wine-certs.XXXXXX")
  [[ -f /etc/ssl/certs/ca-certificates.crt ]] && cat /etc/ssl/certs/ca-certificates.crt >"$store/ca-certificates.crt"
  cat "$@" >>"$store/ca-certificates.crt"
  [[ -d /etc/ssl/certs ]] || { echo "SKIPPED: no /etc/ssl/certs to stand in for"; exit 77; }
  mount --bind "$store" /etc/ssl/certs
}
