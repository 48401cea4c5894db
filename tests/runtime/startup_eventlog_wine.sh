#!/usr/bin/env bash
# The real cvagent.exe under Wine with a broken cvagent.cfg: the reason goes to the standard
# error stream, the process ends with status 2, and the same reason is reported as an error
# entry through ReportEventW. Wine keeps no event log; its eventlog channel shows the entry
# that was reported. Usage: startup_eventlog_wine.sh <wine loader> <cvagent.exe>
set -uo pipefail
wine="$1"
exe="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/cvagent.exe"
printf 'SERVER_URL=https://backup.example.com\n' > "$dir/cvagent.cfg"

cd "$dir"
WINEDEBUG=-all,err+eventlog timeout 120 "$wine" ./cvagent.exe > out.txt 2> err.txt
rc=$?
want="API_KEY is not set in Z:${dir//\//\\}\\cvagent.cfg"
passed=0
failed=0
expect() {  # expect <description> <condition...>
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
expect "exit status 2 (got $rc)" [ "$rc" = 2 ]
expect "the reason on standard error" grep -qxF "$want" err.txt
# Wine prints the string as a C literal: backslashes doubled.
entry="err:eventlog:ReportEventW L\"Corvane Agent could not start: ${want//\\/\\\\}\""
expect "an error entry reported to the event log" grep -qF "$entry" err.txt
expect "nothing on standard output" [ ! -s out.txt ]
if [ "$failed" != 0 ]; then
  echo "--- stderr:"; cat err.txt
fi
echo "startup event log: $passed passed, $failed failed"
[ "$failed" = 0 ]
