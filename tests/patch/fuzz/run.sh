#!/usr/bin/env bash
# Builds the patcher's libFuzzer targets (archive reader, decoders, binary diff) with clang,
# ASan and UBSan, makes a seed corpus with the standard tools and runs every target.
#
#   run.sh OUT_DIR [-runs=N | -max_total_time=SECONDS]   (default -runs=2000)
#
# Exits 77 (skipped) when clang++ or its libFuzzer runtime is missing; any finding fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
out=$1
limit=${2:--runs=2000}
mkdir -p "$out/obj"

clang=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clang" ]; then echo "clang++ not found: fuzz targets skipped"; exit 77; fi
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | "$clang" -x c++ -fsanitize=fuzzer - -o "$out/probe" 2>/dev/null; then
  echo "libFuzzer runtime not found: fuzz targets skipped"; exit 77
fi

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined "-I$src/src")
objects=()
for unit in common/error common/file common/text patch/step patch/decoders patch/archive \
            patch/bsdiff patch/patcher patch/target_file; do
  obj="$out/obj/${unit//\//_}.o"
  if [ ! -f "$obj" ] || [ "$src/src/$unit.cpp" -nt "$obj" ]; then
    "$clang" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src/src/$unit.cpp" -o "$obj"
  fi
  objects+=("$obj")
done
libs=(-lbz2 -llzma -lz -lboost_system)

python3 "$here/seeds.py" "$out/seeds"
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/patch-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for target in archive decoders bsdiff; do
  "$clang" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_$target.cpp" "${objects[@]}" \
    "${libs[@]}" -o "$out/fuzz_$target"
  mkdir -p "$out/corpus/$target"
  echo "== fuzz_$target $limit"
  status=0
  PATCH_FUZZ_DIR="$scratch" "$out/fuzz_$target" "$limit" -max_len=65536 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/crash-$target-" \
    "$out/corpus/$target" "$out/seeds/$target" > "$out/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$out/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$out/$target.log"
    exit 1
  fi
done
