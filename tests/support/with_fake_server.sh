#!/usr/bin/env bash
# Runs a Windows test program under Wine with the Linux fake management server beside it
# (an HTTPS one limited to TLS 1.2, as Wine's Schannel speaks no newer, and a plain HTTP one).
# Usage: with_fake_server.sh FAKE_SERVER WINE TEST_EXE [ARGS...]
# The test finds them through CV_FAKE_SERVER_PORT, CV_FAKE_SERVER_FINGERPRINT,
# CV_FAKE_SERVER_RECORD (one JSON line per request received), CV_FAKE_HTTP_PORT and
# CV_FAKE_HTTP_RECORD.
set -u
server="$1"
wine="$2"
shift 2
if [ ! -x "$server" ]; then
  echo "with_fake_server: $server is missing; build the Linux tree first (scripts/build.sh builds both)" >&2
  exit 1
fi

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

start() {  # start NAME ARGS...
  local name="$1"
  shift
  "$server" "$@" --record "$dir/$name.jsonl" --info "$dir/$name.info" >"$dir/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$dir/$name.info" ] && return 0
    sleep 0.1
  done
  echo "with_fake_server: the $name server did not start:" >&2
  cat "$dir/$name.out" >&2
  exit 1
}

start tls --tls12
start http --http
# shellcheck disable=SC1091
. "$dir/tls.info"
export CV_FAKE_SERVER_PORT CV_FAKE_SERVER_FINGERPRINT
export CV_FAKE_SERVER_RECORD="$dir/tls.jsonl"
CV_FAKE_HTTP_PORT="$(sed -n 's/^CV_FAKE_SERVER_PORT=//p' "$dir/http.info")"
export CV_FAKE_HTTP_PORT
export CV_FAKE_HTTP_RECORD="$dir/http.jsonl"

"$wine" "$@"
exit $?
