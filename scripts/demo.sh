#!/usr/bin/env bash
# The agent's main job from one command: installs the packages, builds the Linux agent, starts
# a local PostgreSQL with a sample database and the development management server with a demo
# plan, and runs the agent against both in demo/. The agent backs up the database (custom
# format, encrypted with 7-Zip) and a sample folder to demo/storage, rotates an old copy away
# and restores the database in an automatic verification restore. The script prints a summary
# of the reports and keeps agent and server running until Ctrl-C.
#
#   bash scripts/demo.sh          run, then keep running until Ctrl-C
#   bash scripts/demo.sh --once   exit after the summary: 0 when every report came in and
#                                 succeeded, 1 otherwise (DEMO_EXIT=1 does the same)
#
# SKIP_SETUP=1 skips the package install, CVAGENT_BIN=<path> uses that agent instead of
# building one, DEMO_DIR moves the demo folder, DEMO_WAIT (seconds, default 300) limits the
# wait for the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$PWD"

ONCE="${DEMO_EXIT:-0}"
for arg in "$@"; do
  case "$arg" in
    --once) ONCE=1 ;;
    *) echo "usage: bash scripts/demo.sh [--once]" >&2; exit 2 ;;
  esac
done
step() { printf '==> %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ "${SKIP_SETUP:-}" != "1" ]; then
  step "Installing the packages (scripts/setup.sh)"
  bash scripts/setup.sh
fi
if [ -n "${CVAGENT_BIN:-}" ]; then
  AGENT_BIN="$CVAGENT_BIN"
else
  step "Building the Linux agent (scripts/build.sh; the first build takes a few minutes)"
  TARGETS=linux BUILD_TARGETS=cvagent bash scripts/build.sh
  AGENT_BIN="${BUILD_ROOT:-build}/linux/cvagent"
fi
[ -x "$AGENT_BIN" ] || fail "no agent at $AGENT_BIN"

PGBIN=/usr/lib/postgresql/15/bin
[ -x "$PGBIN/initdb" ] || fail "PostgreSQL 15 is not installed (run scripts/setup.sh)"
SEVENZIP="$(command -v 7zz || command -v 7za || true)"
[ -n "$SEVENZIP" ] || fail "7-Zip is not installed (run scripts/setup.sh)"

# A fresh demo folder each run. Only a folder this script made is ever emptied.
DEMO="${DEMO_DIR:-$REPO/demo}"
mkdir -p "$DEMO"
DEMO="$(cd "$DEMO" && pwd)"
if [ -n "$(ls -A "$DEMO")" ] && [ ! -f "$DEMO/.cvagent-demo" ]; then
  fail "$DEMO is not empty and was not made by this script; choose another DEMO_DIR"
fi
find "$DEMO" -mindepth 1 -delete
touch "$DEMO/.cvagent-demo"
mkdir -p "$DEMO/agent" "$DEMO/server" "$DEMO/storage" "$DEMO/sample-files/notes"
STORAGE="$DEMO/storage"

AGENT_PID="" SERVER_PID="" PGDIR="" PG_STARTED=0 CLEANED=0
# initdb refuses to run as root: as root the server side runs as postgres, from a folder it
# may enter.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else (cd / && "$@"); fi
}

# shellcheck disable=SC2317  # run from the traps below
stop_group() {  # stop_group PID NAME: TERM the process group, KILL what is left after 10 s
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "demo: $2 did not stop within 10 s; killing it" >&2
  kill -KILL -- "-$pid" 2>/dev/null || true
}

# The original output, for a trap that runs while a command's output is redirected.
exec 3>&1 4>&2
# shellcheck disable=SC2317  # run from the traps below
cleanup() {
  [ "$CLEANED" = 1 ] && return
  CLEANED=1
  exec 1>&3 2>&4
  step "Stopping the agent, the server and PostgreSQL"
  stop_group "$AGENT_PID" "the agent"
  stop_group "$SERVER_PID" "the server"
  if [ "$PG_STARTED" = 1 ]; then
    as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      echo "demo: pg_ctl stop failed; see $PGDIR/server.log" >&2
  fi
  [ -n "$PGDIR" ] && rm -rf "$PGDIR"
  echo "Stopped; nothing of the demo is running. Its files stay in $DEMO."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Secrets made for this run only; the script never prints them.
PG_PASSWORD="$(openssl rand -hex 16)"
ENC_PASSWORD="$(openssl rand -hex 16)"
API_KEY="$(openssl rand -hex 24)"

# ---- PostgreSQL ----
PG_USER=demo_admin
PGDIR="$(mktemp -d /tmp/cvagent-demo-pg.XXXXXX)"
chmod 700 "$PGDIR"
(umask 077 && printf '%s\n' "$PG_PASSWORD" >"$PGDIR/pw")
if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$PGDIR"; fi
as_pg "$PGBIN/initdb" -D "$PGDIR/data" -U "$PG_USER" --auth=scram-sha-256 \
  --pwfile="$PGDIR/pw" -E UTF8 --locale=C >"$DEMO/server/initdb.log" 2>&1 ||
  fail "initdb failed; see $DEMO/server/initdb.log"
rm -f "$PGDIR/pw"
for attempt in 1 2 3; do
  PG_PORT="$(free_port)"
  if as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 60 \
       -o "-p $PG_PORT -k $PGDIR -c listen_addresses=127.0.0.1" start >/dev/null 2>&1; then
    PG_STARTED=1
    break
  fi
  [ "$attempt" = 3 ] && fail "PostgreSQL did not start: $(tail -5 "$PGDIR/server.log" 2>/dev/null)"
done
step "PostgreSQL 15 on 127.0.0.1:$PG_PORT (password authentication), sample database demo_shop"
psql_demo() {
  PGPASSWORD="$PG_PASSWORD" "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" \
    -U "$PG_USER" "$@"
}
psql_demo -d postgres -c "CREATE DATABASE demo_shop" >/dev/null
psql_demo -d demo_shop >/dev/null <<'SQL'
CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL);
CREATE TABLE orders (id int PRIMARY KEY, customer int REFERENCES customers(id), amount numeric(10,2));
INSERT INTO customers SELECT g, 'customer ' || g FROM generate_series(1, 100) g;
INSERT INTO orders SELECT g, 1 + g % 100, round((g * 7.31)::numeric % 500, 2) FROM generate_series(1, 1000) g;
SQL

# ---- sample folder and an old copy for the rotation ----
printf 'Quarterly figures\n' >"$DEMO/sample-files/report.txt"
printf 'Meeting on Monday\n' >"$DEMO/sample-files/notes/monday.txt"
seq 1 5000 >"$DEMO/sample-files/numbers.csv"
OLD_COPY="$STORAGE/demo_shop/20200101_000000.backup.7z"
mkdir -p "$(dirname "$OLD_COPY")"
printf 'an old copy from an earlier run\n' >"$OLD_COPY"

# ---- the plan, private to this run (it holds the passwords) ----
(umask 077 && PLAN_OUT="$DEMO/server/plan.json" STORAGE="$STORAGE" SAMPLE="$DEMO/sample-files" \
  OLD_COPY="$OLD_COPY" PG_PORT="$PG_PORT" PG_USER="$PG_USER" PG_PASSWORD="$PG_PASSWORD" \
  ENC_PASSWORD="$ENC_PASSWORD" API_KEY="$API_KEY" python3 - <<'PY'
import json, os
e = os.environ
storage = {"kind": "local", "unc_path": e["STORAGE"]}
source = {"host": "127.0.0.1", "port": int(e["PG_PORT"]), "login": e["PG_USER"],
          "password": e["PG_PASSWORD"], "db_type": "postgres"}
plan = {
    "api_key": e["API_KEY"],
    "max_concurrent_dumps": 2,
    "tasks": [
        {"task_id": 1, "task_type": "postgres", "database_names": ["demo_shop"],
         "dump_format": "custom", "source": source, "destination": storage,
         "encryption_enabled": True, "encryption_password": e["ENC_PASSWORD"],
         "rotation_delete": [{"run_id": 1, "file_path": e["OLD_COPY"]}]},
        {"task_id": 2, "task_type": "files", "database_names": [e["SAMPLE"]],
         "archive_format": "7z", "destination": storage},
    ],
    "destination_tests": [dict(storage, destination_id=1)],
    "server_checks": [dict(source, server_id=1)],
    "size_checks": [dict(storage, destination_id=1, after=[1, 2])],
    "restore_jobs": [{"restore_id": 1, "from_task": 1, "is_auto_verify": True}],
}
with open(e["PLAN_OUT"], "w", encoding="utf-8") as f:
    json.dump(plan, f, indent=2)
PY
)

# ---- the development server ----
INFO="$DEMO/server/server.info"
setsid python3 "$REPO/tools/devserver/devserver.py" serve --plan "$DEMO/server/plan.json" \
  --state-dir "$DEMO/server" --info "$INFO" >"$DEMO/server/server.log" 2>&1 </dev/null &
SERVER_PID=$!
for _ in $(seq 300); do
  [ -s "$INFO" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server did not start: $(cat "$DEMO/server/server.log")"
  sleep 0.1
done
[ -s "$INFO" ] || fail "the server did not start within 30 s"
# shellcheck disable=SC1090
. "$INFO"
step "Development server on $DEVSERVER_URL/"

# ---- the agent ----
cp "$AGENT_BIN" "$DEMO/agent/cvagent"
(umask 077 && cat >"$DEMO/agent/cvagent.cfg" <<CFG
SERVER_URL=$DEVSERVER_URL
API_KEY=$API_KEY
SERVER_CERT_FINGERPRINT=$DEVSERVER_FINGERPRINT
CHECKIN_INTERVAL_SEC=5
PGDUMP_PATH=$PGBIN/pg_dump
SEVENZIP_PATH=$SEVENZIP
CFG
)
ProgramData="$DEMO/agent/programdata" setsid "$DEMO/agent/cvagent" \
  >"$DEMO/agent/console.log" 2>&1 </dev/null &
AGENT_PID=$!
step "Agent running in $DEMO/agent (log: $DEMO/agent/cvagent.log)"

step "Waiting for the reports (up to ${DEMO_WAIT:-300} s)..."
status=0
python3 "$REPO/tools/devserver/devserver.py" summary "$DEMO/server" --wait "${DEMO_WAIT:-300}" ||
  status=1
if [ -e "$OLD_COPY" ]; then
  echo "The old copy $OLD_COPY is still there: the rotation did not remove it."
  status=1
fi
# No secret of this run may show up in what the agent or the server wrote.
for f in "$DEMO/agent/cvagent.log" "$DEMO/agent/console.log" "$DEMO/server/server.log" \
         "$DEMO"/server/reports/*.json; do
  [ -f "$f" ] || continue
  for secret in "$PG_PASSWORD" "$ENC_PASSWORD" "$API_KEY"; do
    if grep -qF -- "$secret" "$f"; then
      echo "A password of this run appears in $f."
      status=1
    fi
  done
done

cat <<TXT

Where to look:
  status page  $DEVSERVER_URL/
               (self-signed; certificate SHA-256 $DEVSERVER_FINGERPRINT)
  storage      $STORAGE
  agent log    $DEMO/agent/cvagent.log
  reports      $DEMO/server/reports/ (one JSON file per report)
  server log   $DEMO/server/server.log
TXT

if [ "$ONCE" = 1 ]; then
  exit "$status"
fi
echo
echo "Agent and server keep running (check-in every 5 s). Ctrl-C stops everything."
while kill -0 "$AGENT_PID" 2>/dev/null && kill -0 "$SERVER_PID" 2>/dev/null; do
  sleep 1
done
fail "the agent or the server stopped by itself; see the logs above"
