#!/usr/bin/env bash
# Qt 5 (qtbase: Core, Gui, Widgets and the Windows platform plugin) for the
# mingw-w64 cross build, built statically from Debian's qtbase source package
# with the posix-thread compilers, once per machine.
#
#   build-qt-mingw.sh <cache dir> <jobs>
#
# Prints the installed prefix (the folder holding lib/cmake/Qt5) as its last
# line. The prefix is <cache dir>/<source version>-<key>, the key being a
# digest of this script (its configure flags and steps), so a change of
# version or flags builds a new copy beside the old and never mixes the two.
# A finished prefix holds built.txt; one without it (an interrupted run) is
# built again from scratch. Concurrent callers wait for one another on a lock
# in the cache folder, so two build trees never build it twice.
set -euo pipefail
cache=${1:?usage: build-qt-mingw.sh <cache dir> <jobs>}
jobs=${2:?usage: build-qt-mingw.sh <cache dir> <jobs>}
package=qtbase-opensource-src
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)
exec 9>"$cache/.lock"
flock 9

# What the build is made of: a change here is a new key, so a new copy.
# No tablet events: the source package lacks the Wintab header the Windows
# plugin would include. Only what the control panel uses is built (no
# OpenGL, SQL, XML, test library, printing, Vulkan or D-Bus).
flags=(-xplatform win32-g++ -platform linux-g++ -release -static -opensource -confirm-license
       -nomake examples -nomake tests -no-compile-examples
       -no-opengl -no-dbus -no-icu -no-openssl -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre
       -no-feature-tabletevent -no-feature-sql -no-feature-xml -no-feature-testlib
       -no-feature-concurrent -no-feature-printer -no-feature-vulkan)
compilers="$(x86_64-w64-mingw32-g++-posix -dumpfullversion) $(x86_64-w64-mingw32-g++-posix -dumpmachine)"
key=$(printf '%s\n' "${flags[*]}" "$compilers" | sha256sum | cut -c1-12)

# The source: fetched once, kept beside the builds (the candidate version
# first, then every other version apt lists, newest first).
source_tree() {
  local tree
  tree=$(find "$cache/src" -maxdepth 1 -type d -name "$package-*" 2>/dev/null | sort | tail -n 1)
  if [[ -n $tree && -f $tree/configure && -f $cache/src/unpacked.txt ]]; then
    echo "$tree"
    return
  fi
  rm -rf "$cache/src"
  mkdir -p "$cache/src"
  local request
  for request in $package $(apt-cache showsrc --only-source $package 2>/dev/null |
                            sed -n "s/^Version: /$package=/p" | sort -rV); do
    if (cd "$cache/src" && apt-get source -q "$request") >"$cache/src/fetch.log" 2>&1; then
      touch "$cache/src/unpacked.txt"
      find "$cache/src" -maxdepth 1 -type d -name "$package-*" | sort | tail -n 1
      return
    fi
  done
  echo "apt-get source $package failed (are source entries set up? run tools/setup-deps.sh):" >&2
  tail -n 5 "$cache/src/fetch.log" >&2
  exit 1
}

src=$(source_tree)
version=$(basename "$src")
version=${version#"$package-"}
prefix=$cache/$version-$key
if [[ -f $prefix/built.txt ]]; then
  echo "$prefix"
  exit 0
fi

# Qt's win32-g++ platform description (mkspec) names its tools as $CROSS_COMPILE<tool>; Debian's plain
# x86_64-w64-mingw32-g++ is the win32 thread model, so the build is handed a
# folder of names that lead to the posix compilers.
build=$cache/build-$version-$key
rm -rf "$build" "$prefix"
mkdir -p "$build/tools"
for tool in gcc g++; do
  ln -s "$(command -v x86_64-w64-mingw32-$tool-posix)" "$build/tools/x86_64-w64-mingw32-$tool"
done
for tool in ar ranlib strip windres objcopy nm ld; do
  ln -s "$(command -v x86_64-w64-mingw32-$tool)" "$build/tools/x86_64-w64-mingw32-$tool"
done

echo "Building Qt $version for Windows (qtbase, static, posix mingw-w64) into $prefix:" \
     "once per machine, some 25 core-minutes ($jobs jobs); the log is $build/build.log" >&2
started=$(date +%s)
cd "$build"
if ! MAKEFLAGS=-j$jobs "$src/configure" "${flags[@]}" -device-option CROSS_COMPILE="$build/tools/x86_64-w64-mingw32-" \
       -prefix "$prefix" >"$build/build.log" 2>&1 ||
   ! make -j"$jobs" >>"$build/build.log" 2>&1 ||
   ! make install >>"$build/build.log" 2>&1; then
  echo "Building Qt for Windows failed; the end of $build/build.log:" >&2
  tail -n 30 "$build/build.log" >&2
  exit 1
fi
echo "$src" >"$prefix/built.txt"
cd "$cache"
rm -rf "$build"
echo "Qt for Windows built in $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s" >&2
echo "$prefix"
