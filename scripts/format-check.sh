#!/usr/bin/env bash
# Fails when clang-format would change any C++ source.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find src shell services tests bench fuzz -name '*.cpp' -o -name '*.h')
[ -z "$files" ] && exit 0
bad=$(clang-format --dry-run $files 2>&1 | grep -oE '^[^:]+\.(cpp|h)' | sort -u || true)
if [ -n "$bad" ]; then
  echo "clang-format would change:" >&2
  echo "$bad" >&2
  exit 1
fi
