#!/usr/bin/env bash
# Measures the agent's own cost on Linux: CPU and resident memory while idle in its loop,
# and CPU per check-in cycle with an empty answer (child processes excluded), against the
# stand-in server. Usage: tests/perf/agent_cost.sh [build folder]
set -euo pipefail
BUILD="${1:-build/linux}"
WORK="$(mktemp -d)"
trap 'kill $SERVER $AGENT 2>/dev/null || true; rm -rf "$WORK"' EXIT
TICK=$(getconf CLK_TCK)

"$BUILD/tests/cv_fake_server" --info "$WORK/info" --record "$WORK/req.jsonl" >/dev/null &
SERVER=$!
for _ in $(seq 100); do [ -f "$WORK/info" ] && break; sleep 0.1; done
. "$WORK/info"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_agent() {  # interval
  mkdir -p "$WORK/a"
  cp "$BUILD/cvagent" "$WORK/a/cvagent"
  printf 'SERVER_URL=https://127.0.0.1:%s\nAPI_KEY=k\nSERVER_CERT_FINGERPRINT=%s\nCHECKIN_INTERVAL_SEC=%s\nPGDUMP_PATH=%s\n' \
    "$CV_FAKE_SERVER_PORT" "$CV_FAKE_SERVER_FINGERPRINT" "$1" "$(command -v pg_dump || true)" \
    > "$WORK/a/cvagent.cfg"
  ProgramData="$WORK/pd" "$WORK/a/cvagent" >/dev/null &
  AGENT=$!
}

# Idle: one check-in, then a long pause.
run_agent 3600
sleep 2
t0=$(cpu_ticks $AGENT); sleep 20; t1=$(cpu_ticks $AGENT)
rss=$(awk '/VmRSS/ {print $2}' /proc/$AGENT/status)
kill $AGENT; wait $AGENT 2>/dev/null || true
echo "idle: cpu $(awk -v d=$((t1 - t0)) -v hz=$TICK 'BEGIN {printf "%.2f", d / hz / 20 * 100}')% over 20 s, resident $((rss / 1024)) MiB ($rss KiB)"

# Cycles: one per second; count them from the server's record.
rm -rf "$WORK/a" "$WORK/pd"; : > "$WORK/req.jsonl"
run_agent 1
sleep 1.5
c0=$(grep -c checkin "$WORK/req.jsonl" || true); t0=$(cpu_ticks $AGENT)
sleep 20
c1=$(grep -c checkin "$WORK/req.jsonl" || true); t1=$(cpu_ticks $AGENT)
kill $AGENT; wait $AGENT 2>/dev/null || true
echo "cycles: $((c1 - c0)) check-ins, agent cpu $(awk -v d=$((t1 - t0)) -v hz=$TICK -v n=$((c1 - c0)) 'BEGIN {printf "%.1f", d / hz * 1000 / n}') ms per cycle (pg_dump --version runs excluded)"
