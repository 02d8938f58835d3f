#!/usr/bin/env bash
# The house rules a machine can check, over the source tree's files:
#   - the layer order: a folder includes only its own headers and those of
#     the layers below it (panel, service -> policy, filter, net -> common ->
#     platform);
#   - the policy layer does no I/O: of common/ it takes only the protected
#     literals, and no header of the OS, of files, streams, clocks or threads;
#   - OS headers only in platform/linux and platform/windows: none in the
#     product's folders or among the portable headers of platform/;
#   - platform/ reads no product setting: the build settings header is for
#     the layers above it, which hand platform/ what they decided;
#   - the code, its comments and its file names speak for themselves: they
#     name no requirements document and none of its numbered parts.
# Every breach is printed as file:line and the rule; any breach fails.
#
#   tests/house-rules.sh <source dir>
set -uo pipefail
# --help: the opening comment above is the usage; any other option is refused.
[[ ${1-} == --help ]] && { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; }
[[ ${1-} == -* ]] && { echo "$(basename "$0"): unknown option $1" >&2; sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
root=${1:?usage: tests/house-rules.sh <source dir>}
cd "$root" || exit 1
breaches=0
breach() { echo "$1: $2"; breaches=$((breaches + 1)); }

# The folders each product folder may include from, besides its own and the
# generated build settings. net takes OpenSSL's owner types from platform.
declare -A allowed=(
  [platform]=""
  [common]="platform"
  [net]="common platform"
  [filter]="common platform"
  [policy]="common"
  [service]="policy filter net common platform"
  [panel]="net common platform"
)
# The OS's own headers: system headers of Windows and POSIX/Linux, and the
# netlink libraries. The C and C++ standard headers are not among them.
os_header='^(windows|winsock2|ws2tcpip|wintrust|wincrypt|softpub|fwpmu|fwpmtypes|shellapi|winsvc|winternl|iphlpapi|io|share|malloc|unistd|fcntl|poll|spawn|pthread|dlfcn|pwd|grp|netdb|ifaddrs|dirent|termios|signal|syslog|sched)\.h$|^(sys|linux|arpa|netinet|net|libmnl|libnftnl)/'

# What the policy layer may not include: I/O, clocks and threads come to it
# as plain data from the worker.
io_header='^(fstream|iostream|istream|ostream|cstdio|stdio\.h|filesystem|thread|chrono|ctime|time\.h|random|future|mutex|shared_mutex|condition_variable|atomic|httplib\.h)$|^openssl/'
policy_common='^common/ProtectedLiteral\.h$'

# The tracked files under the given paths; outside a git checkout, the files
# there, without build trees.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- "$@"
  else
    find "$@" -type d \( -name 'build*' -o -name .git \) -prune -o -type f -print | sed 's|^\./||'
  fi
}

for layer in "${!allowed[@]}"; do
  while IFS= read -r file; do
    [[ $file == *.h || $file == *.cpp ]] || continue
    in_os_folder=0
    [[ $file == platform/linux/* || $file == platform/windows/* ]] && in_os_folder=1
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\">]+) ]] || continue
      kind=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
      if [[ $kind == '"' ]]; then
        top=${name%%/*}
        if [[ $layer == platform && $name == BuildSettings.h ]]; then
          breach "$file:$n" "includes BuildSettings.h: platform/ reads no product setting"
        fi
        [[ $name == */* ]] || continue  # a header of the same folder, or BuildSettings.h
        [[ $top == "$layer" ]] && continue
        if [[ -z ${allowed[$top]+x} ]]; then
          breach "$file:$n" "includes $name, which is no part of the programs (layer $layer)"
        elif [[ " ${allowed[$layer]} " != *" $top "* ]]; then
          breach "$file:$n" "includes $name: layer $layer may not use $top"
        fi
        if [[ $layer == policy && $top == common && ! $name =~ $policy_common ]]; then
          breach "$file:$n" "includes $name: the policy layer does no I/O"
        fi
        if [[ $layer != platform && ($name == platform/linux/* || $name == platform/windows/*) ]]; then
          breach "$file:$n" "includes $name: only platform/ reaches into an OS folder"
        fi
      elif ((!in_os_folder)) && [[ $name =~ $os_header ]]; then
        breach "$file:$n" "includes the OS header <$name> outside platform/linux and platform/windows"
      elif [[ $layer == policy && $name =~ $io_header ]]; then
        breach "$file:$n" "includes <$name>: the policy layer does no I/O"
      fi
    done <"$file"
  done < <(sources "$layer")
done

# No word for the requirements document, nor one of its numbered parts, in
# any tracked text or file name. Words that merely start alike (specific,
# special) are fine. The pattern is written so that it does not match itself.
mention='(^|[^[:alnum:]])([Ss][p]ec|S[P]EC)(s|ification|ifications)?([^[:alnum:]]|$)|(^|[^[:alnum:]])Part [0-9]+\.[0-9]+'
while IFS= read -r file; do
  [[ $file =~ $mention ]] && breach "$file" "the file name names the requirements document"
  [[ -f $file ]] || continue
  grep -Iq . "$file" 2>/dev/null || continue  # binary or empty
  while IFS= read -r hit; do
    breach "$file:${hit%%:*}" "names the requirements document: ${hit#*:}"
  done < <(grep -nE -- "$mention" "$file" | cut -c 1-160)
done < <(sources .)

if ((breaches > 0)); then
  echo "house rules: $breaches breaches"
  exit 1
fi
echo "house rules: layers, OS headers and wording kept"
