#!/usr/bin/env bash
# make package: the driver package a user installs on Windows 2000/XP.
#
# Builds yoxser.sys for release into build-pkg/ (optimised, its symbols and debug information
# split off), and puts together
#   dist/yoxser-VERSION/          yoxser.sys, yoxser.inf, README.txt
#   dist/yoxser-VERSION.zip       the folder, zipped
#   dist/yoxser-VERSION-symbols/  yoxser.sys.debug, for the debugger; not shipped
# VERSION is the driver's version text. YOX_PACKAGE_BUILD and YOX_PACKAGE_DIST move the build
# and the output. Prints the package folder's path last.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${YOX_PACKAGE_BUILD:-$root/build-pkg}
dist=${YOX_PACKAGE_DIST:-$root/dist}

if [[ ! -f $build/build.ninja ]]; then
    cmake -G Ninja -Wno-dev -S "$root" -B "$build" -DYOX_REAL_PLATFORM=ON \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYOX_SYS_SPLIT_SYMBOLS=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target yoxser >"$build/package-build.log" 2>&1 || {
    cat "$build/package-build.log"
    exit 1
}

version=$(<"$build/version.txt")
name=yoxser-$version
folder=$dist/$name
rm -rf "$folder" "$dist/$name.zip" "$dist/$name-symbols"
mkdir -p "$folder" "$dist/$name-symbols"
cp "$build/yoxser.sys" "$root/package/yoxser.inf" "$folder/"
sed "s/@VERSION@/$version/" "$root/package/README.txt" >"$folder/README.txt"
cp "$build/yoxser.sys.debug" "$dist/$name-symbols/"
# Windows reads the INF and the README with CR LF line ends.
for f in "$folder/yoxser.inf" "$folder/README.txt"; do
    sed -i 's/\r*$/\r/' "$f"
done
(cd "$dist" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$folder"
