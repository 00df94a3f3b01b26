#!/usr/bin/env bash
# Checks fuzz/run.sh as fuzz/README.md runs it: build and work folders given relative to the
# current folder. A stand-in fuzz program writes libFuzzer's final statistics to fuzz-0.log in
# its working folder, as -jobs=1 does, and leaves a finding when asked.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/b/fuzz"
fake() {  # fake NAME EXECUTIONS [crash]
  cat > "$tmp/b/fuzz/fuzz_$1" <<EOS
#!/usr/bin/env bash
prefix=
for a in "\$@"; do case \$a in -artifact_prefix=*) prefix=\${a#-artifact_prefix=};; esac; done
echo "stat::number_of_executed_units: $2" > fuzz-0.log
[ "${3:-}" = crash ] && echo x > "\${prefix}crash-1"
exit 0
EOS
  chmod +x "$tmp/b/fuzz/fuzz_$1"
}
fake common_ini 42
fake common_command_line 7 crash
fail=0
check() {  # check NAME WANT_STATUS WANT_OUTPUT TARGET...
  local name=$1 want_status=$2 want=$3
  shift 3
  out=$(cd "$tmp" && bash "$here/run.sh" b 1 w "$@" 2>&1)
  status=$?
  if [ "$status" != "$want_status" ] || [ "$out" != "$want" ]; then
    echo "FAIL $name: status $status, output:"; echo "$out"; echo "wanted $want_status:"; echo "$want"
    fail=1
  fi
}
check "relative folders" 0 "common_ini: exit 0, 42 executions, 0 finding(s)" common_ini
check "a finding" 1 "common_command_line: exit 0, 7 executions, 1 finding(s)" common_command_line
check "a missing target" 1 "patch_lzma: $tmp/b/fuzz/fuzz_patch_lzma missing" patch_lzma
[ -s "$tmp/w/common_ini.log" ] || { echo "FAIL: no log in the work folder"; fail=1; }
out=$(cd "$tmp" && bash "$here/run.sh" nowhere 1 w 2>&1)
[ $? = 2 ] || { echo "FAIL: a missing build folder: $out"; fail=1; }
[ $fail = 0 ] && echo PASSED
exit $fail
