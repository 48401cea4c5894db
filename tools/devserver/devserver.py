#!/usr/bin/env python3
"""A development management server for cvagent.

Serves the agent's endpoints over HTTPS on 127.0.0.1 with a certificate made at start, hands
out the tasks, checks and restores of a plan file, records every report as a JSON file and
shows a status page at /.

    devserver.py serve --plan PLAN.json --state-dir DIR [--port N] [--info FILE]
    devserver.py summary DIR [--wait SECONDS]

Python 3 standard library only, plus the openssl command to make the certificate.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import html
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

MAX_BODY = 16 * 1024 * 1024
REFRESH_SECONDS = 5
HISTORY_KEPT = 2000  # finished units remembered in runs.json
CHART_RUNS = 12  # recent runs drawn per task
QUIET_SECONDS = 50  # a heartbeat part not repeated for this long no longer counts as running

# Wire records: key -> (type, presence). Presence "always": the key must be there;
# "optional": absent when there is no value, never null; "nullable": always there, may be
# null; "nonempty": a list that is left out when empty; "true": a flag written only when true.
INT, STR, BOOL, NUM = "integer", "string", "boolean", "number"
INT_LIST, STR_LIST = "list of integers", "list of strings"
RUN_IDS = "mapping of run ids"

REPORT_ITEM = {
    "database_name": (STR, "always"),
    "status": ("status", "always"),
    "file_path": (STR, "optional"),
    "file_size_bytes": (INT, "optional"),
    "error_message": (STR, "optional"),
    "warning_summary": (STR, "optional"),
    "exit_code": (INT, "optional"),
    "sha256": ("sha256", "optional"),
}
DATABASE_INFO = {"name": (STR, "always"), "size_bytes": (INT, "optional")}

RECORDS = {
    "checkin": {
        "pg_dump_version": (STR, "optional"),
        "os_version": (STR, "optional"),
        "checkin_interval_sec": (INT, "optional"),
        "agent_version": (STR, "optional"),
        "cpu_cores": (INT, "optional"),
        "cpu_usage_percent": (INT, "optional"),
        "memory_total_mb": (INT, "optional"),
        "memory_available_mb": (INT, "optional"),
        "features": (STR_LIST, "nonempty"),
        "in_progress_run_ids": (INT_LIST, "always"),
        "in_progress_restore_ids": (INT_LIST, "always"),
    },
    "report": {
        "task_id": (INT, "always"),
        "run_ids": (RUN_IDS, "nullable"),
        "results": (("list", REPORT_ITEM), "always"),
        "deleted_run_ids": (INT_LIST, "always"),
        "stack_shifted": (BOOL, "true"),
    },
    "heartbeat": {"current_activity": (STR, "always")},
    "destination_test": {
        "destination_id": (INT, "always"),
        "ok": (BOOL, "always"),
        "error": (STR, "optional"),
    },
    "destination_size": {"destination_id": (INT, "always"), "size_bytes": (INT, "always")},
    "destination_speed_test": {
        "destination_id": (INT, "always"),
        "avg_mbps": (NUM, "nullable"),
        "error": (STR, "nullable"),
    },
    "source_server": {
        "server_id": (INT, "always"),
        "ok": (BOOL, "always"),
        "error": (STR, "optional"),
        "pg_version": (STR, "optional"),
        "databases": (("list", DATABASE_INFO), "always"),
    },
    "restore": {
        "restore_id": (INT, "always"),
        "status": ("status", "always"),
        "error_message": (STR, "optional"),
    },
    "restore_target_check": {
        "check_id": (INT, "always"),
        "ok": (BOOL, "always"),
        "error": (STR, "optional"),
        "db_exists": (BOOL, "optional"),
    },
}

ENDPOINTS = {
    "/api/agent/checkin": "checkin",
    "/api/agent/report": "report",
    "/api/agent/heartbeat": "heartbeat",
    "/api/agent/destination_test_report": "destination_test",
    "/api/agent/destination_size_report": "destination_size",
    "/api/agent/destination_speed_test_report": "destination_speed_test",
    "/api/agent/source_server_report": "source_server",
    "/api/agent/restore_report": "restore",
    "/api/agent/restore_target_check_report": "restore_target_check",
}

# Check orders of the plan: check-in key, id key, the report kind that answers it, label.
CHECKS = [
    ("destination_tests", "destination_id", "destination_test", "storage test"),
    ("size_checks", "destination_id", "destination_size", "size check"),
    ("speed_tests", "destination_id", "destination_speed_test", "speed test"),
    ("server_checks", "server_id", "source_server", "source server check"),
    ("target_checks", "check_id", "restore_target_check", "restore target check"),
]
CHECK_BY_REPORT = {c[2]: c for c in CHECKS}

PLAN_KEYS = {"api_key", "max_concurrent_dumps", "enable_local_log", "tasks", "restore_jobs"}
PLAN_KEYS.update(c[0] for c in CHECKS)


class PlanError(Exception):
    pass


class RecordError(Exception):
    pass


# ---------------------------------------------------------------------------------------
# Checking records


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _check_value(kind, value, where):
    if isinstance(kind, tuple):  # ("list", fields)
        if not isinstance(value, list):
            raise RecordError(f"{where}: expected a list")
        for i, item in enumerate(value):
            check_record(item, kind[1], f"{where}[{i}]")
        return
    ok = {
        INT: _is_int,
        STR: lambda v: isinstance(v, str),
        BOOL: lambda v: isinstance(v, bool),
        NUM: lambda v: _is_int(v) or isinstance(v, float),
        "status": lambda v: v in ("success", "failed"),
        "sha256": lambda v: isinstance(v, str) and re.fullmatch("[0-9a-f]{64}", v) is not None,
        INT_LIST: lambda v: isinstance(v, list) and all(_is_int(x) for x in v),
        STR_LIST: lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
        RUN_IDS: lambda v: isinstance(v, dict) and all(_is_int(x) for x in v.values()),
    }[kind](value)
    if not ok:
        expected = ('"success" or "failed"' if kind == "status"
                    else "64 lower-case hex digits" if kind == "sha256" else f"a {kind}")
        raise RecordError(f"{where}: expected {expected}, got {json.dumps(value)[:80]}")


def check_record(body, fields, where="record"):
    """Raises RecordError when `body` is not written the way the agent writes the record."""
    if not isinstance(body, dict):
        raise RecordError(f"{where}: expected a JSON object")
    for key in body:
        if key not in fields:
            raise RecordError(f'{where}: unknown key "{key}"')
    for key, (kind, presence) in fields.items():
        name = f"{where}.{key}"
        if key not in body:
            if presence in ("always", "nullable"):
                raise RecordError(f"{name} is missing")
            continue
        value = body[key]
        if value is None:
            if presence == "nullable":
                continue
            raise RecordError(f"{name} is null; it should be left out or given a value")
        if presence == "nonempty" and value == []:
            raise RecordError(f"{name} is an empty list; it should be left out")
        if presence == "true" and value is not True:
            raise RecordError(f"{name} should only be written when true")
        _check_value(kind, value, name)


# ---------------------------------------------------------------------------------------
# The plan


def _need(cond, text):
    if not cond:
        raise PlanError(text)


def load_plan(path):
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
    except OSError as e:
        raise PlanError(f"cannot read the plan {path}: {e.strerror}") from None
    except (ValueError, UnicodeDecodeError) as e:
        raise PlanError(f"the plan {path} is not valid JSON: {e}") from None
    return normalise_plan(plan)


def normalise_plan(plan):
    """Checks a plan and fills in the ids it leaves out. Returns a new dict."""
    _need(isinstance(plan, dict), "the plan must be a JSON object")
    for key in plan:
        _need(key in PLAN_KEYS, f'unknown plan key "{key}" (known: {", ".join(sorted(PLAN_KEYS))})')
    key = plan.get("api_key")
    _need(isinstance(key, str) and key != "",
          "the plan needs an api_key: the key the agent sends as X-API-Key")
    if "max_concurrent_dumps" in plan:
        _need(_is_int(plan["max_concurrent_dumps"]), "max_concurrent_dumps must be an integer")
    if "enable_local_log" in plan:
        _need(isinstance(plan["enable_local_log"], bool), "enable_local_log must be true or false")
    out = {k: plan[k] for k in ("api_key", "max_concurrent_dumps", "enable_local_log") if k in plan}

    def items(name):
        value = plan.get(name, [])
        _need(isinstance(value, list) and all(isinstance(x, dict) for x in value),
              f"{name} must be a list of objects")
        return [dict(x) for x in value]

    def assign_ids(lst, idkey, label):
        used = set()
        for i, item in enumerate(lst):
            if idkey in item:
                _need(_is_int(item[idkey]) and item[idkey] > 0,
                      f"{label} {i + 1}: {idkey} must be a positive integer")
                _need(item[idkey] not in used, f"{label} {i + 1}: {idkey} {item[idkey]} is used twice")
                used.add(item[idkey])
        next_id = 1
        for item in lst:
            if idkey not in item:
                while next_id in used:
                    next_id += 1
                item[idkey] = next_id
                used.add(next_id)

    tasks = items("tasks")
    assign_ids(tasks, "task_id", "task")
    task_ids = {t["task_id"] for t in tasks}
    for t in tasks:
        label = f"task {t['task_id']}"
        _need("run_ids" not in t, f"{label}: leave run_ids out; the server gives them out")
        names = t.get("database_names")
        _need(isinstance(names, list) and names and all(isinstance(n, str) and n for n in names),
              f"{label}: database_names must list at least one database or path")
        _need(len(set(names)) == len(names), f"{label}: a database or path is listed twice")
        targets = t.get("targets", [])
        _need(isinstance(targets, list) and all(isinstance(x, dict) for x in targets),
              f"{label}: targets must be a list of objects")
        _need(targets or isinstance(t.get("destination"), dict),
              f"{label}: give a destination or targets")
        for x in targets:
            _need("run_ids" not in x, f"{label}: leave the targets' run_ids out; the server gives them out")
            _need(isinstance(x.get("destination"), dict), f"{label}: every target needs a destination")
            _need(_is_int(x.get("destination_id")), f"{label}: every target needs a destination_id")
        ids = [x["destination_id"] for x in targets]
        _need(len(set(ids)) == len(ids), f"{label}: a destination_id is used by two targets")
        _check_after(t, task_ids, label)
        t.setdefault("task_type", "postgres")
    # A task waiting for itself, directly or through others, would never be handed out.
    waits = {t["task_id"]: t.get("after", []) for t in tasks}
    for start in waits:
        seen, todo = set(), list(waits[start])
        while todo:
            a = todo.pop()
            _need(a != start, f"task {start} waits for itself through after")
            if a not in seen:
                seen.add(a)
                todo += waits[a]
    out["tasks"] = tasks

    for name, idkey, _, label in CHECKS:
        lst = items(name)
        assign_ids(lst, idkey, label)
        for c in lst:
            _check_after(c, task_ids, f"{label} {c[idkey]}")
        out[name] = lst

    restores = items("restore_jobs")
    assign_ids(restores, "restore_id", "restore")
    for r in restores:
        label = f"restore {r['restore_id']}"
        _check_after(r, task_ids, label)
        if "from_task" in r:
            _need(r["from_task"] in task_ids, f"{label}: from_task {r['from_task']} is not a task of the plan")
            task = next(t for t in tasks if t["task_id"] == r["from_task"])
            db = r.setdefault("from_database", task["database_names"][0])
            _need(db in task["database_names"],
                  f"{label}: from_database {json.dumps(db)} is not one of task {r['from_task']}'s")
            _need("source_file_path" not in r,
                  f"{label}: give from_task or source_file_path, not both")
            _need(task["task_type"] != "files" or r.get("target_path"),
                  f"{label}: a files restore needs a target_path")
        else:
            _need(isinstance(r.get("source_file_path"), str) and isinstance(r.get("destination"), dict),
                  f"{label}: give from_task, or source_file_path and destination")
    out["restore_jobs"] = restores
    return out


def _check_after(item, task_ids, label):
    after = item.get("after", [])
    _need(isinstance(after, list) and all(_is_int(a) for a in after),
          f"{label}: after must be a list of task ids")
    for a in after:
        _need(a in task_ids, f"{label}: after names task {a}, which the plan does not have")


def _wire(item):
    """A plan item as it goes out: without the server's own bookkeeping keys."""
    return {k: v for k, v in item.items() if k not in ("after", "from_task", "from_database")}


# ---------------------------------------------------------------------------------------
# State


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def stamp(t):
    return t.strftime("%Y-%m-%d %H:%M:%S UTC") if t else ""


def _load_history(path):
    try:
        with open(path, encoding="utf-8") as f:
            runs = json.load(f)
    except (OSError, ValueError):
        return []
    ok = []
    for r in runs if isinstance(runs, list) else []:
        if (isinstance(r, dict) and _is_int(r.get("task_id")) and isinstance(r.get("seconds"), (int, float))
                and isinstance(r.get("finished"), str)):
            ok.append(r)
    return ok[-HISTORY_KEPT:]


def _activity_name(part):
    """What a heartbeat part is about: its text before the progress the agent appends."""
    return part.split(": ", 1)[0] if re.search(r": [\d.]+ ?(B|KiB|MiB|GiB|TiB|%)", part) else part


def _percent(text):
    """The percentage a progress text shows, if any: "(45%)" of an exact total, or a tool's "45%"."""
    m = re.search(r"\((\d{1,3})%\)|: (\d{1,3})%", text)
    if not m:
        return None
    return min(100, int(m.group(1) or m.group(2)))


def human_duration(seconds):
    s = int(round(seconds))
    if s < 90:
        return f"{s} s"
    if s < 5400:
        return f"{(s + 30) // 60} min"
    return f"{s // 3600} h {(s % 3600 + 30) // 60} min"


def short_size(n):
    if n is None:
        return "no size"
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{int(size)} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def human_size(n):
    if n is None:
        return ""
    size = float(n)
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{n} bytes" if unit == "bytes" else f"{size:.1f} {unit} ({n} bytes)"
        size /= 1024
    return f"{n} bytes"


class Run:
    def __init__(self, run_id, task_id, database, target):
        self.run_id = run_id
        self.task_id = task_id
        self.database = database
        self.target = target  # destination_id of a target, or None
        self.handed_out = None
        self.report = None  # the unit report's entry


class Server:
    """What the server knows. Every public method takes the lock."""

    def __init__(self, plan, state_dir, log=print):
        self.plan = plan
        self.state_dir = state_dir
        self.reports_dir = os.path.join(state_dir, "reports")
        os.makedirs(self.reports_dir, exist_ok=True)
        self.log = log
        self.lock = threading.Lock()
        self.url = ""
        self.checkins = 0
        self.last_checkin = None  # (time, record)
        self.heartbeats = 0
        self.last_heartbeat = None  # (time, activity)
        self.running = {}  # what a heartbeat part names -> (time, its whole text)
        self.history_path = os.path.join(state_dir, "runs.json")
        self.history = _load_history(self.history_path)  # finished units, also of earlier sessions
        self.seq = 0
        self.reports = []  # entries: dict(seq, time, kind, record, file, ...)
        self.rejected = []  # (time, path, reason)
        self.tasks = {t["task_id"]: t for t in plan["tasks"]}
        self.handed = {}  # ("task", id) / ("restore", id) / (check kind, id) -> time
        self.skipped = {}  # same keys -> why it will never be handed out
        self.answers = {}  # same keys (restores and checks) -> report entry
        self.rotations = {}  # (task_id, destination_id or None) -> report entry
        self.runs = {}
        self.restore_jobs = {}  # restore_id -> the order as handed out
        used = [c.get("run_id", 0) for t in plan["tasks"] for c in self._candidates(t)]
        self.next_run_id = max([0] + [u for u in used if _is_int(u)]) + 1
        self._save()

    @staticmethod
    def _candidates(task):
        out = list(task.get("rotation_delete", []))
        for x in task.get("targets", []) + task.get("cleanup_targets", []):
            out += x.get("rotation_delete", [])
        return out

    # ---- check-in ----

    def checkin(self, record):
        with self.lock:
            t = now_utc()
            self.checkins += 1
            self.last_checkin = (t, record)
            answer = {}
            for key in ("max_concurrent_dumps", "enable_local_log"):
                if key in self.plan:
                    answer[key] = self.plan[key]
            tasks = [self._hand_out_task(task, t) for task in self.plan["tasks"]
                     if ("task", task["task_id"]) not in self.handed and self._ready(task)]
            if tasks:
                answer["tasks"] = tasks
            for name, idkey, kind, _ in CHECKS:
                lst = []
                for c in self.plan[name]:
                    key = (kind, c[idkey])
                    if key not in self.handed and self._ready(c):
                        self.handed[key] = t
                        lst.append(_wire(c))
                if lst:
                    answer[name] = lst
            restores = []
            for r in self.plan["restore_jobs"]:
                key = ("restore", r["restore_id"])
                if key in self.handed or key in self.skipped or not self._ready(r):
                    continue
                job = self._restore_order(r)
                if job is None:
                    continue
                self.handed[key] = t
                self.restore_jobs[r["restore_id"]] = job
                restores.append(job)
            if restores:
                answer["restore_jobs"] = restores
            handed = sum(len(v) for k, v in answer.items() if isinstance(v, list))
            self.log(f"check-in from agent {record.get('agent_version', '?')}: "
                     f"handed out {handed} item(s)")
            self._save()
            return answer

    def _ready(self, item):
        after = list(item.get("after", []))
        if "from_task" in item:
            after.append(item["from_task"])
        return all(self._task_finished(a) for a in after)

    def _hand_out_task(self, task, t):
        self.handed[("task", task["task_id"])] = t
        out = _wire(task)

        def run_ids(target):
            ids = {}
            for db in task["database_names"]:
                run = Run(self.next_run_id, task["task_id"], db, target)
                run.handed_out = t
                self.runs[run.run_id] = run
                ids[db] = run.run_id
                self.next_run_id += 1
            return ids

        if task.get("targets"):
            out["targets"] = []
            for x in task["targets"]:
                x = dict(x)
                x["run_ids"] = run_ids(x.get("destination_id"))
                out["targets"].append(x)
            out["run_ids"] = {}
        else:
            out["run_ids"] = run_ids(None)
        return out

    def _task_runs(self, task_id):
        return [r for r in self.runs.values() if r.task_id == task_id]

    def _task_finished(self, task_id):
        runs = self._task_runs(task_id)
        return bool(runs) and all(r.report is not None for r in runs)

    def _restore_order(self, r):
        """The order for a plan restore, or None while it cannot go out yet."""
        if "from_task" not in r:
            return _wire(r)
        task = self.tasks[r["from_task"]]
        run = next((x for x in self._task_runs(task["task_id"])
                    if x.database == r["from_database"] and x.report is not None
                    and x.report["item"].get("status") == "success"
                    and x.report["item"].get("file_path")), None)
        if run is None:
            self.skipped[("restore", r["restore_id"])] = (
                f"not handed out: the backup of {r['from_database']} in task {task['task_id']} failed")
            return None
        job = _wire(r)
        job.setdefault("task_type", task.get("task_type", "postgres"))
        job["source_file_path"] = run.report["item"]["file_path"]
        if "destination" not in job:
            dest = task.get("destination")
            if run.target is not None:
                dest = next(x["destination"] for x in task["targets"]
                            if x.get("destination_id") == run.target)
            job["destination"] = dest
        encrypted = bool(task.get("encryption_enabled")) and bool(task.get("encryption_password"))
        if encrypted and "decryption_password" not in job:
            job["decryption_password"] = task["encryption_password"]
        if "source_is_directory" not in job:
            job["source_is_directory"] = (job["task_type"] not in ("files", "mssql")
                                          and task.get("dump_format") != "custom" and not encrypted)
        if "target_source" not in job and job["task_type"] != "files" and task.get("source"):
            job["target_source"] = task["source"]
        if job.get("is_auto_verify") and not job.get("target_database_name"):
            # A name that cannot exist yet, so the agent never touches a real database.
            job["target_database_name"] = f"cv_verify_{os.urandom(5).hex()}"
        return job

    # ---- reports ----

    def heartbeat(self, record):
        with self.lock:
            t = now_utc()
            self.heartbeats += 1
            self.last_heartbeat = (t, record["current_activity"])
            # Several senders post heartbeats (the queue, uploads, checks): each part is kept by
            # what it names until it goes quiet.
            for part in record["current_activity"].split(" | "):
                if part.strip():
                    self.running[_activity_name(part)] = (t, part)
            self._save()

    def report(self, kind, record, path):
        with self.lock:
            t = now_utc()
            self.seq += 1
            entry = {"seq": self.seq, "time": t, "kind": kind, "path": path, "record": record}
            if kind == "report":
                self._match_agent_report(entry)
            elif kind == "restore":
                key = ("restore", record["restore_id"])
                entry["about"] = f"restore {record['restore_id']}"
                if key in self.handed:
                    self.answers[key] = entry
            else:
                _, idkey, _, label = CHECK_BY_REPORT[kind]
                key = (kind, record[idkey])
                entry["about"] = f"{label} {record[idkey]}"
                if key in self.handed:
                    self.answers[key] = entry
            entry["failure"] = _failure_text(kind, record)
            entry["file"] = self._write_report(entry)
            self.reports.append(entry)
            status = "FAILED" if entry["failure"] is not None else "ok"
            self.log(f"report #{entry['seq']} {entry['about']}: {status} -> reports/{entry['file']}")
            self._save()

    def _match_agent_report(self, entry):
        record = entry["record"]
        task_id = record["task_id"]
        run_ids = record.get("run_ids") or {}
        results = record["results"]
        entry["about"] = f"task {task_id}"
        if not results:
            entry["about"] += " rotation"
            # Former storages report with no run ids; only the task's own storages count here.
            for run in self.runs.values():
                if run.task_id == task_id and run_ids.get(run.database) == run.run_id:
                    self.rotations[(task_id, run.target)] = entry
                    if run.target is not None:
                        entry["about"] += f" storage {run.target}"
                    break
            return
        for item in results:
            entry["item"] = item
            run = self.runs.get(run_ids.get(item["database_name"]))
            if run is not None and run.task_id == task_id and run.database == item["database_name"]:
                first = run.report is None
                run.report = entry
                if run.target is not None:
                    entry["about"] += f" storage {run.target}"
                if first and run.handed_out is not None:
                    self._remember_run(run, item, entry["time"])

    def _remember_run(self, run, item, finished):
        self.history.append({
            "task_id": run.task_id, "database": run.database, "target": run.target,
            "finished": finished.isoformat(timespec="seconds"),
            "seconds": max(0.0, (finished - run.handed_out).total_seconds()),
            "size": item.get("file_size_bytes") if _is_int(item.get("file_size_bytes")) else None,
            "status": item.get("status")})
        del self.history[:-HISTORY_KEPT]
        _write_atomic(self.history_path, json.dumps(self.history, indent=1) + "\n")

    def _write_report(self, entry):
        kind = entry["kind"]
        rec = entry["record"]
        ident = {"report": "task-{}".format(rec.get("task_id")), "restore": f"{rec.get('restore_id')}"}
        ident = ident.get(kind) or str(rec.get(CHECK_BY_REPORT[kind][1]))
        name = f"{entry['seq']:04d}-{kind.replace('_', '-')}-{ident}.json"
        doc = {"received_at": entry["time"].isoformat(timespec="seconds"), "endpoint": entry["path"],
               "record": rec}
        text = json.dumps(doc, indent=2, ensure_ascii=False)
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate escape: keep the file valid UTF-8
            text = json.dumps(doc, indent=2)
        _write_atomic(os.path.join(self.reports_dir, name), text + "\n")
        return name

    def reject(self, path, reason):
        with self.lock:
            self.rejected.append((now_utc(), path, reason))
            self.log(f"rejected {path}: {reason}")
            self._save()

    # ---- views ----

    def _expected(self):
        """(item label, state, text) for everything the plan hands out; state is one of
        waiting, in progress, done, failed."""
        rows = []
        in_progress = set()
        if self.last_checkin:
            in_progress = set(self.last_checkin[1].get("in_progress_run_ids", []))
        last_seen = self.last_checkin[0] if self.last_checkin else None
        for task in self.plan["tasks"]:
            tid = task["task_id"]
            what = f"task {tid} ({task.get('task_type', 'postgres')})"
            if ("task", tid) not in self.handed:
                rows.append((what, "waiting", _waiting_text(task)))
                continue
            runs = self._task_runs(tid)
            for run in runs:
                label = f"{what} {run.database}" + (f" storage {run.target}" if run.target else "")
                if run.report is None:
                    listed = "the agent lists it" if run.run_id in in_progress else "not listed by the agent yet"
                    rows.append((label, "in progress",
                                 f"run {run.run_id} handed out {stamp(run.handed_out)}; {listed}"))
                else:
                    item = run.report["item"]
                    rows.append((label, "done" if item["status"] == "success" else "failed",
                                 item.get("error_message") or item.get("file_path") or ""))
            if task.get("targets"):
                storages = [(x.get("destination_id"), x.get("rotation_delete", [])) for x in task["targets"]]
            else:
                storages = [(None, task.get("rotation_delete", []))]
            if not all(r.report for r in runs):
                continue
            last_unit = max(r.report["time"] for r in runs)
            agent_done = (last_seen is not None and last_seen > last_unit
                          and not in_progress & {r.run_id for r in runs})
            for dest, candidates in storages:
                label = f"task {tid} rotation" + (f" storage {dest}" if dest else "")
                rot = self.rotations.get((tid, dest))
                if rot is not None:
                    deleted = rot["record"]["deleted_run_ids"]
                    missing = [c.get("run_id") for c in candidates if c.get("run_id") not in deleted]
                    if missing:
                        rows.append((label, "failed", f"not deleted: run ids {missing}"))
                    else:
                        rows.append((label, "done", f"deleted run ids: {deleted}" if deleted else "nothing deleted"))
                elif agent_done:
                    # The agent has finished the task without closing work (e.g. it was refused).
                    rows.append((label, "done", "no rotation report"))
                else:
                    rows.append((label, "in progress", "awaiting the rotation report"))
        for name, idkey, kind, label in CHECKS:
            for c in self.plan[name]:
                key = (kind, c[idkey])
                rows.append(self._answer_row(f"{label} {c[idkey]}", key, c))
        for r in self.plan["restore_jobs"]:
            key = ("restore", r["restore_id"])
            rows.append(self._answer_row(f"restore {r['restore_id']}", key, r))
        return rows

    def _answer_row(self, label, key, item):
        if key in self.skipped:
            return (label, "failed", self.skipped[key])
        if key not in self.handed:
            return (label, "waiting", _waiting_text(item))
        entry = self.answers.get(key)
        if entry is None:
            text = f"handed out {stamp(self.handed[key])}"
            if key[0] == "restore" and self.last_checkin:
                listed = key[1] in self.last_checkin[1].get("in_progress_restore_ids", [])
                text += "; the agent lists it" if listed else "; not listed by the agent yet"
            return (label, "in progress", text)
        if entry["failure"] is not None:
            return (label, "failed", entry["failure"])
        return (label, "done", _answer_text(entry))

    def summary(self):
        rows = self._expected()
        return {
            "complete": all(state in ("done", "failed") for _, state, _ in rows),
            "failed": any(state == "failed" for _, state, _ in rows)
                      or any(e["failure"] is not None for e in self.reports),
            "items": [{"item": a, "state": b, "text": c} for a, b, c in rows],
        }

    def _save(self):
        state = {
            "url": self.url,
            "checkins": self.checkins,
            "last_checkin": stamp(self.last_checkin[0]) if self.last_checkin else None,
            "heartbeats": self.heartbeats,
            "last_heartbeat": self.last_heartbeat[1] if self.last_heartbeat else None,
            "reports": [{"seq": e["seq"], "file": e.get("file"), "about": e.get("about"),
                         "endpoint": e["path"], "failure": e["failure"]} for e in self.reports],
            "rejected": [{"path": p, "reason": r} for _, p, r in self.rejected],
            "summary": self.summary(),
        }
        _write_atomic(os.path.join(self.state_dir, "state.json"), json.dumps(state, indent=2) + "\n")

    def status_page(self):
        with self.lock:
            return render_status(self)


def _waiting_text(item):
    after = list(item.get("after", []))
    if "from_task" in item:
        after.append(item["from_task"])
    return "waits for task " + ", ".join(str(a) for a in after) if after else "next check-in"


def _failure_text(kind, r):
    """The failure a report tells of, or None."""
    if kind in ("report", "restore"):
        bad = [i for i in (r["results"] if kind == "report" else [r]) if i["status"] != "success"]
        if bad:
            return "; ".join(i.get("error_message") or "failed (no message)" for i in bad)
        return None
    if kind == "destination_speed_test":
        return r["error"] if r.get("error") is not None or r.get("avg_mbps") is None else None
    if kind == "destination_size" or kind == "heartbeat":
        return None
    if not r["ok"]:
        return r.get("error") or "failed (no message)"
    return None


def _answer_text(entry):
    r = entry["record"]
    kind = entry["kind"]
    if kind == "destination_size":
        return human_size(r["size_bytes"])
    if kind == "destination_speed_test":
        return f"{r['avg_mbps']:.2f} MB/s"
    if kind == "source_server":
        return f"{r.get('pg_version', '')}; databases: " + ", ".join(d["name"] for d in r["databases"])
    if kind == "restore_target_check" and "db_exists" in r:
        return "database exists" if r["db_exists"] else "database does not exist"
    return "success" if kind == "restore" else "ok"


def _write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------
# Status page

PAGE_STYLE = """
body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin-bottom:.2em} h2{font-size:1.1em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;font-size:.9em} td,th{border:1px solid #ddd;padding:.3em .6em;text-align:left;vertical-align:top}
th{background:#eee} .muted{color:#777} .ok{color:#176117;font-weight:bold} .failed{color:#a31515;font-weight:bold}
.progress{color:#8a5a00;font-weight:bold} code{font-size:.95em;word-break:break-all}
.charts{display:flex;flex-wrap:wrap;gap:1em} .chart{background:#fff;border:1px solid #ddd;padding:.5em .8em}
.chart h3{font-size:.95em;margin:.1em 0 .3em} .note{color:#a31515;font-weight:bold}
.running{margin-bottom:1em}
"""


def render_status(srv):
    e = html.escape
    now = now_utc()
    out = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\">",
           f"<meta http-equiv=\"refresh\" content=\"{REFRESH_SECONDS}\">",
           "<title>cvagent development server</title>",
           f"<style>{PAGE_STYLE}</style></head><body>",
           "<h1>cvagent development server</h1>",
           f"<p class=\"muted\">{e(srv.url)} &middot; updated {e(stamp(now))} &middot; "
           f"refreshes every {REFRESH_SECONDS} s</p>"]

    out.append("<h2>Agent</h2>")
    if srv.last_checkin is None:
        out.append("<p>No check-in yet.</p>")
    else:
        t, r = srv.last_checkin
        ago = int((now - t).total_seconds())
        rows = [("Last check-in", f"{stamp(t)} ({ago} s ago; {srv.checkins} check-in(s))"),
                ("Agent version", r.get("agent_version")),
                ("Operating system", r.get("os_version")),
                ("pg_dump", r.get("pg_dump_version")),
                ("Check-in interval", f"{r['checkin_interval_sec']} s" if "checkin_interval_sec" in r else None),
                ("Processor cores", r.get("cpu_cores")),
                ("Processor load", f"{r['cpu_usage_percent']} %" if "cpu_usage_percent" in r else None),
                ("Memory", f"{r['memory_available_mb']} MiB available of {r['memory_total_mb']} MiB"
                 if "memory_total_mb" in r and "memory_available_mb" in r else None),
                ("Features", ", ".join(r.get("features", []))),
                ("Runs in progress (agent)", ", ".join(map(str, r["in_progress_run_ids"])) or "none"),
                ("Restores in progress (agent)", ", ".join(map(str, r["in_progress_restore_ids"])) or "none")]
        out.append("<table>")
        for k, v in rows:
            shown = e(str(v)) if v not in (None, "") else "<span class=\"muted\">not given</span>"
            out.append(f"<tr><th>{e(k)}</th><td>{shown}</td></tr>")
        out.append("</table>")

    out.append("<h2>Work</h2>")
    if srv.last_heartbeat:
        t, activity = srv.last_heartbeat
        out.append(f"<p>Latest heartbeat: {e(stamp(t))} &mdash; <code>{e(activity)}</code> "
                   f"<span class=\"muted\">({srv.heartbeats} heartbeat(s))</span></p>")
    else:
        out.append("<p class=\"muted\">No heartbeat yet (the agent sends them every 20 s while "
                   "long work runs).</p>")
    out.append(_running_now(srv, now))
    out.append("<table><tr><th>Item</th><th>State</th><th>Details</th></tr>")
    css = {"done": "ok", "failed": "failed", "in progress": "progress", "waiting": "muted"}
    for item, state, text in srv._expected():
        out.append(f"<tr><td>{e(item)}</td><td class=\"{css[state]}\">{e(state)}</td>"
                   f"<td><code>{e(text)}</code></td></tr>")
    out.append("</table>")

    out.append(_recent_runs(srv))

    out.append(f"<h2>Reports ({len(srv.reports)})</h2>")
    if not srv.reports:
        out.append("<p class=\"muted\">No report yet.</p>")
    else:
        out.append("<table><tr><th>#</th><th>Received</th><th>About</th><th>Database or path</th>"
                   "<th>Status</th><th>File path</th><th>Size</th><th>Details</th></tr>")
        for entry in reversed(srv.reports):
            out.append(_report_row(entry))
        out.append("</table>")

    failures = [x for x in srv.reports if x["failure"] is not None]
    out.append(f"<h2>Failures ({len(failures) + len(srv.skipped)})</h2>")
    if not failures and not srv.skipped:
        out.append("<p class=\"muted\">None.</p>")
    else:
        out.append("<ul>")
        for x in failures:
            out.append(f"<li><b>{e(x['about'])}</b> (report #{x['seq']}): <code>{e(x['failure'])}</code></li>")
        for key, why in srv.skipped.items():
            out.append(f"<li><b>{e(key[0])} {key[1]}</b>: {e(why)}</li>")
        out.append("</ul>")

    if srv.rejected:
        out.append(f"<h2>Rejected requests ({len(srv.rejected)})</h2><ul>")
        for t, path, reason in srv.rejected[-20:]:
            out.append(f"<li>{e(stamp(t))} <code>{e(path)}</code>: {e(reason)}</li>")
        out.append("</ul>")
    out.append("</body></html>\n")
    return "".join(out)


def _bar_svg(percent, width=160, height=12):
    fill = int(round(width * percent / 100))
    return (f'<svg width="{width}" height="{height}" role="img" aria-label="{percent}%">'
            f'<rect width="{width}" height="{height}" fill="#e6e6e6"/>'
            f'<rect width="{fill}" height="{height}" fill="#2f7d32"/></svg>')


def _running_now(srv, now):
    """The parts of the recent heartbeats: what runs now and how far it is."""
    e = html.escape
    rows = [(t, part) for t, part in srv.running.values() if (now - t).total_seconds() <= QUIET_SECONDS]
    if not rows:
        return "<p class=\"muted\">Nothing reported as running in the last heartbeats.</p>"
    out = ["<table class=\"running\"><tr><th>Running now</th><th>How far</th><th></th><th>Heard</th></tr>"]
    for t, part in sorted(rows, key=lambda r: r[1]):
        name, _, progress = part.partition(": ") if _activity_name(part) != part else (part, "", "")
        pct = _percent(part)
        bar = _bar_svg(pct) if pct is not None else ""
        shown = e(progress) if progress else "<span class=\"muted\">no progress given</span>"
        ago = int((now - t).total_seconds())
        out.append(f"<tr><td><code>{e(name)}</code></td><td>{shown}</td><td>{bar}</td>"
                   f"<td class=\"muted\">{ago} s ago</td></tr>")
    out.append("</table>")
    return "".join(out)


def _median(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def _run_chart(values, labels, failed, width=260, height=70, color="#3b6ea8"):
    """Bars of one measure, oldest left; the newest run is drawn darker."""
    top = max([v for v in values if v is not None] + [0]) or 1
    n = len(values)
    step = width / max(n, CHART_RUNS)  # bars keep their width however few runs there are
    bar = max(2.0, step * 0.7)
    out = [f'<svg width="{width}" height="{height + 2}" viewBox="0 0 {width} {height + 2}" role="img">',
           f'<line x1="0" y1="{height + 1}" x2="{width}" y2="{height + 1}" stroke="#999"/>']
    for i, (v, label, bad) in enumerate(zip(values, labels, failed)):
        h = 0 if v is None else max(1.0, height * v / top)
        fill = "#a31515" if bad else ("#1d3f66" if i == n - 1 else color)
        out.append(f'<rect x="{i * step + (step - bar) / 2:.1f}" y="{height + 1 - h:.1f}" '
                   f'width="{bar:.1f}" height="{h:.1f}" fill="{fill}"><title>{html.escape(label)}</title></rect>')
    out.append("</svg>")
    return "".join(out)


def _recent_runs(srv):
    """Per task and database, the duration (hand-out to report) and size of the recent runs, so
    a slow or small one stands out."""
    e = html.escape
    by_task = {}
    for r in srv.history:
        by_task.setdefault((r["task_id"], str(r.get("database", ""))), []).append(r)
    out = ["<h2>Recent runs</h2>"]
    if not by_task:
        out.append("<p class=\"muted\">No finished run yet (runs are kept in runs.json in the state "
                   "folder, so later sessions show earlier ones too).</p>")
        return "".join(out)
    out.append("<div class=\"charts\">")
    for key in sorted(by_task):
        task_id, database = key
        runs = by_task[key][-CHART_RUNS:]
        secs = [r["seconds"] for r in runs]
        sizes = [r.get("size") for r in runs]
        failed = [r.get("status") != "success" for r in runs]
        labels = [f"{r['finished']}: {human_duration(r['seconds'])}, "
                  f"{short_size(r.get('size'))}, {r.get('status')}" for r in runs]
        last = runs[-1]
        notes = []
        earlier = [r for r in runs[:-1] if r.get("status") == "success"]
        med_s = _median([r["seconds"] for r in earlier])
        med_b = _median([r["size"] for r in earlier if r.get("size") is not None])
        if med_s and len(earlier) >= 2 and last["seconds"] > 1.5 * med_s:
            notes.append("slower than usual")
        if med_b and len(earlier) >= 2 and last.get("size") is not None and last["size"] < 0.5 * med_b:
            notes.append("smaller than usual")
        if last.get("status") != "success":
            notes.append("last run failed")
        note = f' <span class="note">{e(", ".join(notes))}</span>' if notes else ""
        out.append(f'<div class="chart"><h3>Task {task_id} &middot; <code>{e(database)}</code>{note}</h3>'
                   f'<div class="muted">duration (latest {e(human_duration(last["seconds"]))})</div>'
                   f'{_run_chart(secs, labels, failed)}'
                   f'<div class="muted">size (latest {e(short_size(last.get("size")))})</div>'
                   f'{_run_chart(sizes, labels, failed, color="#6b8e23")}'
                   f'<div class="muted">{len(runs)} run(s), oldest left</div></div>')
    out.append("</div>")
    return "".join(out)


def _report_row(entry):
    e = html.escape
    r = entry["record"]
    kind = entry["kind"]
    items = r["results"] if kind == "report" else []
    details = []
    if kind == "report" and not items:
        deleted = r["deleted_run_ids"]
        details.append(f"deleted run ids: {', '.join(map(str, deleted))}" if deleted else "nothing deleted")
    if r.get("stack_shifted"):
        details.append("stack shifted")
    item = items[0] if items else {}
    if "exit_code" in item:
        details.append(f"exit code {item['exit_code']}")
    if item.get("warning_summary"):
        details.append(f"warnings: {item['warning_summary']}")
    if item.get("sha256"):
        details.append(f"sha256 {item['sha256']}")
    if entry["failure"] is not None:
        details.append(entry["failure"])
        status = "failed"
    elif kind == "report" and not items:
        status = "rotation"
    else:
        status = "success" if kind in ("report", "restore") else _answer_text(entry)
    css = "failed" if entry["failure"] is not None else "ok"
    size = item.get("file_size_bytes")
    return (f"<tr><td>{entry['seq']}</td><td>{e(stamp(entry['time']))}</td><td>{e(entry['about'])}</td>"
            f"<td><code>{e(item.get('database_name', ''))}</code></td><td class=\"{css}\">{e(status)}</td>"
            f"<td><code>{e(item.get('file_path', ''))}</code></td><td>{e(human_size(size))}</td>"
            f"<td><code>{e('; '.join(details))}</code></td></tr>")


# ---------------------------------------------------------------------------------------
# HTTPS


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cvagent-devserver"
    sys_version = ""
    timeout = 120  # idle keep-alive connections are closed after this

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _send(self, status, body, content_type="application/json"):
        data = body.encode("utf-8", "backslashreplace")  # JSON may carry lone surrogates
        self.send_response(status)
        self.send_header("Content-Type", f"{content_type}; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status, text):
        self.server.app.reject(self.path, text)
        self._send(status, json.dumps({"error": text}) + "\n")

    def do_GET(self):
        if self.path.split("?")[0] != "/":
            self._send(404, "not found\n", "text/plain")
            return
        self._send(200, self.server.app.status_page(), "text/html")

    def do_POST(self):
        app = self.server.app
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.close_connection = True
            self._error(411, "a Content-Length header is required")
            return
        if int(length) > MAX_BODY:
            self.close_connection = True
            self._error(413, f"request body over {MAX_BODY} bytes")
            return
        body = self.rfile.read(int(length))
        kind = ENDPOINTS.get(self.path)
        if kind is None:
            self._error(404, "no such endpoint")
            return
        key = self.headers.get("X-API-Key", "")
        if not hmac.compare_digest(key.encode("utf-8", "replace"), app.plan["api_key"].encode("utf-8")):
            self._error(401, "missing or wrong X-API-Key")
            return
        try:
            record = json.loads(body.decode("utf-8"))
            check_record(record, RECORDS[kind])
        except (UnicodeDecodeError, ValueError) as e:
            self._error(400, f"body is not valid JSON: {e}")
            return
        except RecordError as e:
            self._error(400, str(e))
            return
        if kind == "checkin":
            answer = app.checkin(record)
        elif kind == "heartbeat":
            app.heartbeat(record)
            answer = {}
        else:
            app.report(kind, record, self.path)
            answer = {}
        self._send(200, json.dumps(answer) + "\n")


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, context, app):
        self.context = context
        self.app = app
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow client holds up nobody.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            tls.close()


def make_certificate(folder):
    """Makes a self-signed certificate in `folder`; returns (cert, key, sha256 hex, spki b64)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    cmd = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
           "-days", "30", "-subj", "/CN=cvagent development server",
           "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"]
    try:
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)
        pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                             capture_output=True, timeout=60).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                             capture_output=True, timeout=60).stdout
    except FileNotFoundError:
        raise RuntimeError("the openssl command is not installed (Debian package openssl)") from None
    except subprocess.CalledProcessError as e:
        raise RuntimeError("openssl could not make the server certificate: "
                           + e.stderr.decode("utf-8", "replace").strip()) from None
    with open(cert, encoding="ascii") as f:
        fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    spki = base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")
    return cert, key, fingerprint, spki


def serve(args):
    try:
        plan = load_plan(args.plan)
    except PlanError as e:
        print(f"devserver: {e}", file=sys.stderr)
        return 2
    os.makedirs(args.state_dir, exist_ok=True)

    def log(text):
        print(f"{datetime.datetime.now().strftime('%H:%M:%S')} {text}", flush=True)

    tls_dir = tempfile.mkdtemp(prefix="cvagent-devserver-")  # private: mode 0700
    try:
        try:
            cert, key, fingerprint, spki = make_certificate(tls_dir)
        except RuntimeError as e:
            print(f"devserver: {e}", file=sys.stderr)
            return 1
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        app = Server(plan, args.state_dir, log)
        try:
            httpd = TLSServer(args.port, context, app)
        except OSError as e:
            print(f"devserver: cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
            return 1
        port = httpd.server_address[1]
        app.url = f"https://127.0.0.1:{port}"
        with app.lock:
            app._save()
        print(f"cvagent development server on {app.url}/ (status page)\n"
              f"  SERVER_URL={app.url}\n"
              f"  SERVER_CERT_FINGERPRINT={fingerprint}\n"
              f"  reports: {os.path.join(os.path.abspath(args.state_dir), 'reports')}", flush=True)
        if args.info:
            _write_atomic(args.info, f"DEVSERVER_URL={app.url}\nDEVSERVER_PORT={port}\n"
                                     f"DEVSERVER_FINGERPRINT={fingerprint}\nDEVSERVER_SPKI={spki}\n")

        def stop(signum, frame):
            threading.Thread(target=httpd.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        httpd.serve_forever(poll_interval=0.2)
        httpd.server_close()
        log("stopped")
        return 0
    finally:
        shutil.rmtree(tls_dir, ignore_errors=True)


def summary(args):
    """Prints what the server has seen; 0 when everything is in and succeeded, 1 otherwise."""
    path = os.path.join(args.state_dir, "state.json")
    deadline = time.monotonic() + args.wait
    state = None
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
        except (OSError, ValueError):
            state = None
        if state and state["summary"]["complete"] or time.monotonic() >= deadline:
            break
        time.sleep(0.5)
    if state is None:
        print(f"devserver: no state in {args.state_dir} (is the server running there?)", file=sys.stderr)
        return 1
    s = state["summary"]
    width = max([len(i["item"]) for i in s["items"]] + [10])
    print(f"Check-ins: {state['checkins']}, heartbeats: {state['heartbeats']}, "
          f"reports: {len(state['reports'])}")
    for i in s["items"]:
        print(f"  {i['item']:<{width}}  {i['state']:<11}  {i['text']}")
    for r in state["rejected"]:
        print(f"  rejected {r['path']}: {r['reason']}")
    if not s["complete"]:
        print(f"Not everything was answered within {args.wait} s.")
        return 1
    if s["failed"]:
        print("Some work failed.")
        return 1
    print("Everything succeeded.")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Development management server for cvagent.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve", help="run the server")
    p.add_argument("--plan", required=True, help="plan file (JSON)")
    p.add_argument("--state-dir", required=True, help="folder for reports/ and state.json")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--info", help="also write the URL and fingerprint to this file, as shell lines")
    p = sub.add_parser("summary", help="print what a running or stopped server has seen")
    p.add_argument("state_dir")
    p.add_argument("--wait", type=float, default=0, help="seconds to wait for everything to be answered")
    args = parser.parse_args(argv)
    try:
        return serve(args) if args.command == "serve" else summary(args)
    except KeyboardInterrupt:
        # End by the signal itself, so that a calling shell stops too.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        return 130


if __name__ == "__main__":
    sys.exit(main())
