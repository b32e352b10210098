#!/usr/bin/env bash
# clang-tidy over the project's sources, with the compile commands of a build directory.
set -euo pipefail
build=${1:-build}
mapfile -t files < <(git ls-files 'driver/*.cpp' 'platform/*.cpp' 'sim/*.cpp' 'tools/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
