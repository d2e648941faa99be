#!/usr/bin/env bash
# Fails on C++ sources that clang-format would change (src, tools, tests,
# bench, fuzz) and on any clang-tidy warning in src/ and tools/ (.clang-tidy).
# The compile commands come from a configure-only build directory of its own.
#
# Usage: .ci/format.sh          check
#        .ci/format.sh --apply  reformat the files in place, then check
# QUARROW_TIDY_BUILD overrides the build directory (build/tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh format
source_dir=$PWD
build_dir=${QUARROW_TIDY_BUILD:-$source_dir/build/tidy}


install_missing cmake make g++ clang-format-14 clang-tidy-14
clang_format=$(command -v clang-format-14 || command -v clang-format) || fail "no clang-format"
run_clang_tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || fail "no run-clang-tidy"
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || fail "no clang-tidy"

mapfile -t sources < <(find src tools tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \
  -o -name '*.cc' \) -type f 2>/dev/null | sort)
((${#sources[@]})) || fail "no sources found"

if [[ ${1-} == --apply ]]; then
  "$clang_format" -i "${sources[@]}"
fi

echo "format: clang-format over ${#sources[@]} files"
if ! "$clang_format" --dry-run -Werror "${sources[@]}"; then
  fail "files above are not formatted; run .ci/format.sh --apply"
fi

# Only configure: the sources need no generated files.
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DQUARROW_TESTS=OFF \
  -DQUARROW_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
[[ -f $build_dir/compile_commands.json ]] || fail "no compile_commands.json in $build_dir"

echo "format: clang-tidy over src/ and tools/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$run_clang_tidy" -quiet -clang-tidy-binary "$clang_tidy" -p "$build_dir" -j "$(nproc)" \
  "^$source_dir/(src|tools)/" > "$log" 2>&1 || status=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
if ((status != 0)) || grep -qE '(warning|error):' "$log"; then
  grep -E '(warning|error):' "$log" | sort -u >&2 || cat "$log" >&2
  fail "clang-tidy reports the warnings above"
fi
echo "format: clean"
