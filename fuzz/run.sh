#!/usr/bin/env bash
# Runs the libFuzzer targets one after the other (one job each), each for SECONDS, over a work
# copy of its seed corpus, and reports executions and findings.
#
#   fuzz/run.sh BUILD_DIR SECONDS WORK_DIR [TARGET...]    (default: every target)
#
# Findings land in WORK_DIR/crashes/<target>/; the log of each run in WORK_DIR/<target>.log.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 3 ]; then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS WORK_DIR [TARGET...]" >&2
  exit 2
fi
# Each target runs inside its own job folder, so both folders are made absolute first.
build=$(cd "$1" && pwd) || { echo "fuzz/run.sh: no build folder $1" >&2; exit 2; }
seconds=$2
mkdir -p "$3" && work=$(cd "$3" && pwd) || { echo "fuzz/run.sh: cannot use $3" >&2; exit 2; }
shift 3
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi
found=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then echo "$t: $exe missing"; found=1; continue; fi
  mkdir -p "$work/corpus/$t" "$work/crashes/$t" "$work/jobs/$t"
  # -jobs=1: one worker process, whose output libFuzzer writes to fuzz-0.log in the working
  # folder.
  (cd "$work/jobs/$t" && rm -f fuzz-0.log &&
   "$exe" -max_total_time="$seconds" -jobs=1 -max_len=8192 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$work/crashes/$t/" "$work/corpus/$t" "$here/corpus/$t" > /dev/null 2>&1)
  status=$?
  cat "$work/jobs/$t/fuzz-0.log" > "$work/$t.log" 2>/dev/null
  execs=$(grep -E '^stat::number_of_executed_units' "$work/$t.log" | awk '{print $2}')
  crashes=$(find "$work/crashes/$t" -type f | wc -l)
  echo "$t: exit $status, ${execs:-?} executions, $crashes finding(s)"
  [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ] && found=1
done
exit $found
