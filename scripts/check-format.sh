#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format-14 makes of it with the
# repository's .clang-format, and shows the difference: the sources of src, tests and bench, also
# those not yet added to git, but none that git ignores.
#   scripts/check-format.sh            check
#   scripts/check-format.sh --fix      reformat the drifted files in place
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "no $format (scripts/install-deps.sh installs it)" >&2; exit 2; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' | sort -u)
else
  mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
fi

present=()
for f in "${files[@]}"; do [ -f "$f" ] && present+=("$f"); done  # not yet removed from the index
# One run over every file; its complaints name the files that drifted.
rc=0
out=$("$format" --style=file --dry-run --Werror "${present[@]}" 2>&1) || rc=$?
mapfile -t drifted < <(printf '%s\n' "$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u |
  grep -Fxf <(printf '%s\n' "${present[@]}") || true)
if [ "$rc" -ne 0 ] && [ ${#drifted[@]} -eq 0 ]; then
  printf '%s\n' "$out" >&2
  exit 2
fi

if [ ${#drifted[@]} -eq 0 ]; then
  echo "${#present[@]} files formatted"
  exit 0
fi
if [ "${1:-}" = "--fix" ]; then
  "$format" --style=file -i "${drifted[@]}"
  printf 'reformatted %s\n' "${drifted[@]}"
  exit 0
fi
for f in "${drifted[@]}"; do
  "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
done
echo "${#drifted[@]} file(s) differ from clang-format: scripts/check-format.sh --fix" >&2
exit 1
