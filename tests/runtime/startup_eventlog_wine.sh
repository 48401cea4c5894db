#!/usr/bin/env bash
# What reaches the Windows Event Log, under Wine. Wine keeps no event log; its eventlog
# channel shows each entry that was reported through ReportEventW.
# - The real cvagent.exe with a broken cvagent.cfg: the reason goes to the standard error
#   stream, the process ends with status 2, and the same reason is reported as an error.
# - A service whose loop ends on its own (run by Wine's service manager from the runtime
#   tests): the reason is reported as an error.
# Usage: startup_eventlog_wine.sh <wine loader> <cvagent.exe> <cv_runtime_tests.exe>
set -uo pipefail
wine="$1"
exe=$(readlink -f "$2")
runtimeTests=$(readlink -f "$3")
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

# Service processes inherit the debug channels of Wine's service manager, which starts
# afresh with this run's once the prefix's server has ended.
"$(dirname "$wine")/wineserver64" -k 2>/dev/null
"$(dirname "$wine")/wineserver64" -w 2>/dev/null
WINEDEBUG=-all,err+eventlog timeout 300 "$wine" "$runtimeTests" \
  --gtest_filter=ServiceWindows.LoopEndingOnItsOwnStopsTheServiceWithAServiceSpecificError \
  > service.txt 2>&1
loopEntry='err:eventlog:ReportEventW L"Corvane Agent service stopped: The agent loop ended without'
loopEntry+=' a stop request; the service stops with exit code 2 so that Windows restarts it"'
if grep -q 'SKIPPED \]' service.txt; then
  echo "the service test was skipped: $(grep -m1 'Skipped\|skip' service.txt)"
else
  expect "the service loop's end reported to the event log" grep -qF "$loopEntry" service.txt
  if [ "$failed" != 0 ]; then cat service.txt; fi
fi
echo "startup event log: $passed passed, $failed failed"
[ "$failed" = 0 ]
