#!/usr/bin/env bash
# Builds the Linux agent and runs it from demo/, a folder with its own cvagent.cfg, against a
# local stand-in management server (HTTPS on 127.0.0.1 with a pinned, freshly made
# certificate). Every request the server receives is written to demo/requests.jsonl.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SKIP_SETUP:-}" != "1" ]; then
  bash scripts/setup.sh
fi
ROOT="${BUILD_ROOT:-build}"
TARGETS=linux bash scripts/build.sh >/dev/null

DEMO="$PWD/demo"
mkdir -p "$DEMO"
cp "$ROOT/linux/cvagent" "$DEMO/cvagent"
rm -f "$DEMO/server.info"

"$ROOT/linux/tests/cv_fake_server" --info "$DEMO/server.info" --record "$DEMO/requests.jsonl" \
  >/dev/null &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$DEMO/server.info" ] && break; sleep 0.1; done
# shellcheck disable=SC1091
. "$DEMO/server.info"

cat > "$DEMO/cvagent.cfg" <<CFG
SERVER_URL=https://127.0.0.1:${CV_FAKE_SERVER_PORT}
API_KEY=demo-key
SERVER_CERT_FINGERPRINT=${CV_FAKE_SERVER_FINGERPRINT}
CHECKIN_INTERVAL_SEC=${CHECKIN_INTERVAL_SEC:-10}
PGDUMP_PATH=$(command -v pg_dump || true)
CFG

echo "Stand-in server on https://127.0.0.1:${CV_FAKE_SERVER_PORT} (requests: demo/requests.jsonl)"
echo "Agent folder: demo/ (log: demo/cvagent.log). Ctrl-C to stop."
ProgramData="$DEMO/programdata" "$DEMO/cvagent"
