"""Tests of the development management server: plan and record checks, the HTTPS server as a
program, the real agent against it, and the status page in a real browser.

CVAGENT_BIN names the agent binary for the agent test; without it that test is skipped.
"""

import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(os.path.dirname(HERE), "devserver.py")
sys.path.insert(0, os.path.dirname(HERE))

import devserver  # noqa: E402

KEY = "test-key-5d1c"
SECRET = "Secret-Marker-9b2e"  # stands for every password a plan holds


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def storage(path="/srv/backup"):
    return {"kind": "local", "unc_path": path}


def base_plan(**extra):
    plan = {
        "api_key": KEY,
        "tasks": [
            {"task_id": 1, "task_type": "postgres", "database_names": ["shop", "ledger"],
             "dump_format": "custom", "destination": storage(),
             "source": {"host": "127.0.0.1", "port": 5432, "login": "admin", "password": SECRET},
             "encryption_enabled": True, "encryption_password": SECRET,
             "rotation_delete": [{"run_id": 40, "file_path": "/srv/backup/shop/old.backup.7z"}]},
        ],
        "restore_jobs": [{"from_task": 1, "is_auto_verify": True}],
    }
    plan.update(extra)
    return plan


class PlanTest(unittest.TestCase):
    def test_ids_are_filled_in_and_plan_keys_checked(self):
        plan = devserver.normalise_plan(base_plan(
            destination_tests=[dict(storage(), destination_id=7), dict(storage())],
            restore_jobs=[{"restore_id": 1, "from_task": 1}, {"from_task": 1, "from_database": "ledger"}]))
        self.assertEqual([d["destination_id"] for d in plan["destination_tests"]], [7, 1])
        self.assertEqual([r["restore_id"] for r in plan["restore_jobs"]], [1, 2])
        self.assertEqual(plan["restore_jobs"][0]["from_database"], "shop")

    def test_bad_plans_are_refused_with_a_reason(self):
        cases = [
            ({"tasks": []}, "needs an api_key"),
            (base_plan(task=[]), 'unknown plan key "task"'),
            (base_plan(tasks=[{"database_names": ["a"], "destination": storage(), "run_ids": {"a": 1}}]),
             "leave run_ids out"),
            (base_plan(tasks=[{"database_names": [], "destination": storage()}]), "database_names"),
            (base_plan(tasks=[{"database_names": ["a", "a"], "destination": storage()}]), "listed twice"),
            (base_plan(tasks=[{"database_names": ["a"]}]), "give a destination or targets"),
            (base_plan(tasks=[{"task_id": 3, "database_names": ["a"], "destination": storage()},
                              {"task_id": 3, "database_names": ["b"], "destination": storage()}]),
             "task_id 3 is used twice"),
            (base_plan(tasks=[{"database_names": ["a"], "destination": storage(), "after": [9]}]),
             "after names task 9"),
            (base_plan(tasks=[{"task_id": 1, "database_names": ["a"], "destination": storage(), "after": [2]},
                              {"task_id": 2, "database_names": ["b"], "destination": storage(), "after": [1]}],
                       restore_jobs=[]), "waits for itself"),
            (base_plan(tasks=[{"database_names": ["a"], "targets": [{"destination": storage()}]}]),
             "needs a destination_id"),
            (base_plan(tasks=[{"task_type": "files", "database_names": ["/a"], "destination": storage()}]),
             "files restore needs a target_path"),
            (base_plan(restore_jobs=[{"from_task": 5}]), "from_task 5 is not a task"),
            (base_plan(restore_jobs=[{"from_task": 1, "from_database": "other"}]), "from_database"),
            (base_plan(restore_jobs=[{"restore_id": 1}]), "give from_task, or source_file_path"),
        ]
        for plan, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(devserver.PlanError) as ctx:
                    devserver.normalise_plan(plan)
                self.assertIn(text, str(ctx.exception))

    def test_a_plan_file_that_is_not_json(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write("{not json")
            f.flush()
            with self.assertRaises(devserver.PlanError) as ctx:
                devserver.load_plan(f.name)
            self.assertIn("is not valid JSON", str(ctx.exception))


class RecordTest(unittest.TestCase):
    """The records as the agent writes them pass; what it must never write is refused."""

    def test_records(self):
        report = {"task_id": 1, "run_ids": {"shop": 3}, "results": [
            {"database_name": "shop", "status": "success", "file_path": "/x", "file_size_bytes": 5,
             "exit_code": 0}], "deleted_run_ids": []}
        good = [
            ("report", report),
            ("report", dict(report, run_ids=None, results=[], stack_shifted=True)),
            ("report", dict(report, results=[dict(report["results"][0], sha256="ab" * 32)])),
            ("checkin", {"agent_version": "1.5.4", "features": ["mssql"], "in_progress_run_ids": [],
                         "in_progress_restore_ids": [2]}),
            ("destination_speed_test", {"destination_id": 1, "avg_mbps": 12.5, "error": None}),
            ("destination_speed_test", {"destination_id": 1, "avg_mbps": None, "error": "slow"}),
            ("source_server", {"server_id": 1, "ok": False, "error": "no", "databases": []}),
        ]
        for kind, record in good:
            with self.subTest(kind=kind, record=record):
                devserver.check_record(record, devserver.RECORDS[kind])
        bad = [
            ("report", dict(report, results=None), "results is null"),
            ("report", dict(report, stack_shifted=False), "only be written when true"),
            ("report", {k: v for k, v in report.items() if k != "deleted_run_ids"}, "deleted_run_ids is missing"),
            ("report", dict(report, results=[{"database_name": "a", "status": "ok"}]), '"success" or "failed"'),
            ("report", dict(report, results=[{"database_name": "a", "status": "failed", "exit_code": None}]),
             "exit_code is null"),
            ("report", dict(report, extra=1), 'unknown key "extra"'),
            ("report", dict(report, results=[dict(report["results"][0], sha256="AB" * 32)]),
             "64 lower-case hex digits"),
            ("report", dict(report, results=[dict(report["results"][0], sha256="ab")]),
             "64 lower-case hex digits"),
            ("checkin", {"features": [], "in_progress_run_ids": [], "in_progress_restore_ids": []},
             "empty list"),
            ("checkin", {"in_progress_run_ids": []}, "in_progress_restore_ids is missing"),
            ("destination_speed_test", {"destination_id": 1, "avg_mbps": 3.0}, "error is missing"),
            ("restore", {"restore_id": "1", "status": "success"}, "expected a integer"),
            ("heartbeat", [], "expected a JSON object"),
        ]
        for kind, record, text in bad:
            with self.subTest(text=text):
                with self.assertRaises(devserver.RecordError) as ctx:
                    devserver.check_record(record, devserver.RECORDS[kind])
                self.assertIn(text, str(ctx.exception))


class RunningServer:
    """devserver.py serve as a child process, with a client that checks the pinned certificate."""

    def __init__(self, plan, history=None):
        self.dir = tempfile.mkdtemp(prefix="devserver-test-")
        self.state_dir = os.path.join(self.dir, "state")
        if history is not None:  # runs of earlier sessions
            os.makedirs(self.state_dir)
            with open(os.path.join(self.state_dir, "runs.json"), "w") as f:
                json.dump(history, f)
        self.plan_path = os.path.join(self.dir, "plan.json")
        with open(self.plan_path, "w") as f:
            json.dump(plan, f)
        info = os.path.join(self.dir, "info")
        self.out = open(os.path.join(self.dir, "out.txt"), "w+")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "serve", "--plan", self.plan_path, "--state-dir", self.state_dir,
             "--info", info], stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not os.path.exists(info):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start: " + self.output())
            time.sleep(0.05)
        with open(info) as f:
            self.info = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.port = int(self.info["DEVSERVER_PORT"])
        self.url = self.info["DEVSERVER_URL"]

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def request(self, method, path, body=None, key=KEY, raw=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the pin below is the check, as in the agent
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=30)
        try:
            headers = {"Content-Type": "application/json; charset=utf-8"}
            if key is not None:
                headers["X-API-Key"] = key
            data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
            conn.request(method, path, body=data, headers=headers)
            der = conn.sock.getpeercert(binary_form=True)
            if hashlib.sha256(der).hexdigest() != self.info["DEVSERVER_FINGERPRINT"]:
                raise AssertionError("the server's certificate is not the one it printed")
            resp = conn.getresponse()
            return resp.status, resp.read().decode()
        finally:
            conn.close()

    def post(self, path, body, **kw):
        status, text = self.request("POST", "/api/agent/" + path, body, **kw)
        return status, (json.loads(text) if text.strip().startswith(("{", "[")) else text)

    def checkin(self, in_progress=(), restores=()):
        status, answer = self.post("checkin", {"agent_version": "1.5.4", "os_version": "Debian <12>",
                                               "cpu_cores": 2, "memory_total_mb": 4096,
                                               "memory_available_mb": 1024,
                                               "in_progress_run_ids": list(in_progress),
                                               "in_progress_restore_ids": list(restores)})
        assert status == 200, answer
        return answer

    def page(self):
        status, text = self.request("GET", "/")
        assert status == 200
        return text

    def state(self):
        with open(os.path.join(self.state_dir, "state.json")) as f:
            return json.load(f)

    def reports(self):
        folder = os.path.join(self.state_dir, "reports")
        out = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name)) as f:
                out.append((name, json.load(f)))
        return out

    def summary(self, wait=0):
        return subprocess.run([sys.executable, SERVER, "summary", self.state_dir, "--wait", str(wait)],
                              capture_output=True, text=True, timeout=wait + 60)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.out.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def unit_report(task_id, run_ids, db, **item):
    return {"task_id": task_id, "run_ids": run_ids, "results": [dict({"database_name": db}, **item)],
            "deleted_run_ids": []}


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.srv = RunningServer(base_plan(
            destination_tests=[dict(storage(), destination_id=4)],
            size_checks=[dict(storage(), destination_id=4, after=[1])]))
        self.addCleanup(lambda: self.srv.close())  # the server a test put in its place, too

    def test_prints_the_pin_and_refuses_requests_without_the_key(self):
        out = self.srv.output()
        self.assertIn("SERVER_CERT_FINGERPRINT=" + self.srv.info["DEVSERVER_FINGERPRINT"], out)
        self.assertIn("SERVER_URL=" + self.srv.url, out)
        for key in (None, "wrong", KEY + " "):
            status, answer = self.srv.post("checkin", {"in_progress_run_ids": [], "in_progress_restore_ids": []},
                                           key=key)
            self.assertEqual(status, 401)
        # Nothing was handed out to the refused requests.
        self.assertEqual([t["task_id"] for t in self.srv.checkin()["tasks"]], [1])
        self.assertEqual(len(self.srv.state()["rejected"]), 3)

    def test_bad_requests_get_a_reason_and_leave_no_report(self):
        cases = [
            ("report", b"{not json", 400, "not valid JSON"),
            ("report", json.dumps({"task_id": 1}).encode(), 400, "run_ids is missing"),
            ("nowhere", b"{}", 404, "no such endpoint"),
        ]
        for path, raw, code, text in cases:
            with self.subTest(path=path, text=text):
                status, answer = self.srv.post(path, None, raw=raw)
                self.assertEqual(status, code)
                self.assertIn(text, answer["error"])
        self.assertEqual(self.srv.reports(), [])
        self.assertEqual(self.srv.request("GET", "/other")[0], 404)

    def test_work_is_handed_out_once_tracked_and_recorded(self):
        first = self.srv.checkin()
        self.assertEqual(set(first), {"tasks", "destination_tests"})
        task = first["tasks"][0]
        run_ids = task["run_ids"]
        self.assertEqual(sorted(run_ids), ["ledger", "shop"])
        # Run ids are new: above the old runs the plan lists for rotation.
        self.assertTrue(all(r > 40 for r in run_ids.values()))
        self.assertNotIn("after", json.dumps(first))
        self.assertEqual(task["encryption_password"], SECRET)  # the wire carries it to the agent
        # Nothing is handed out twice; the restore and the size check wait for task 1.
        self.assertEqual(self.srv.checkin(in_progress=run_ids.values()), {})

        self.assertEqual(self.srv.post("heartbeat", {"current_activity": "Dumping shop | <ledger>"})[0], 200)
        shop = unit_report(1, run_ids, "shop", status="success", file_path="/srv/backup/shop/1.backup.7z",
                           file_size_bytes=123456, exit_code=0)
        self.assertEqual(self.srv.post("report", shop), (200, {}))
        page = self.srv.page()
        self.assertIn("Dumping shop | &lt;ledger&gt;", page)
        self.assertIn("Debian &lt;12&gt;", page)
        self.assertIn('<meta http-equiv="refresh"', page)
        self.assertNotIn("<script", page)
        self.assertIn("the agent lists it", page)  # ledger has no report yet
        self.assertEqual(self.srv.checkin(in_progress=run_ids.values()), {})

        ledger = unit_report(1, run_ids, "ledger", status="success", file_path="/srv/backup/ledger/1.backup.7z",
                             file_size_bytes=99, exit_code=0)
        self.srv.post("report", ledger)
        third = self.srv.checkin(in_progress=run_ids.values())
        self.assertEqual(third["size_checks"], [dict(storage(), destination_id=4)])
        restore = third["restore_jobs"][0]
        self.assertEqual(restore["source_file_path"], "/srv/backup/shop/1.backup.7z")
        self.assertEqual(restore["decryption_password"], SECRET)
        self.assertEqual(restore["destination"], storage())
        self.assertFalse(restore["source_is_directory"])
        self.assertEqual(restore["target_source"]["port"], 5432)
        self.assertTrue(restore["target_database_name"].startswith("cv_verify_"))
        self.assertNotIn("from_task", restore)

        self.assertNotEqual(self.srv.summary().returncode, 0)  # not all answered yet
        self.srv.post("report", {"task_id": 1, "run_ids": run_ids, "results": [], "deleted_run_ids": [40]})
        self.srv.post("restore_report", {"restore_id": restore["restore_id"], "status": "success"})
        self.srv.post("destination_test_report", {"destination_id": 4, "ok": True})
        self.srv.post("destination_size_report", {"destination_id": 4, "size_bytes": 2048})
        done = self.srv.summary()
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("Everything succeeded.", done.stdout)
        self.assertIn("deleted run ids: [40]", done.stdout)

        # One readable file per report, holding the record exactly as it was sent.
        files = self.srv.reports()
        self.assertEqual([n for n, _ in files], [
            "0001-report-task-1.json", "0002-report-task-1.json", "0003-report-task-1.json",
            "0004-restore-1.json", "0005-destination-test-4.json", "0006-destination-size-4.json"])
        self.assertEqual(files[0][1]["record"], shop)
        self.assertEqual(files[0][1]["endpoint"], "/api/agent/report")
        page = self.srv.page()
        for text in ("/srv/backup/shop/1.backup.7z", "120.6 KiB (123456 bytes)", "deleted run ids: 40"):
            self.assertIn(text, page)
        self.srv.stop()
        for where in (self.srv.output(), page, json.dumps(self.srv.state())):
            self.assertNotIn(SECRET, where)

    def test_failures_are_shown_and_block_what_depends_on_them(self):
        run_ids = self.srv.checkin()["tasks"][0]["run_ids"]
        for db in ("shop", "ledger"):
            self.srv.post("report", unit_report(1, run_ids, db, status="failed",
                                                error_message="pg_dump: <b>connection refused</b>", exit_code=1))
        self.srv.post("report", {"task_id": 1, "run_ids": run_ids, "results": [], "deleted_run_ids": []})
        self.srv.post("destination_test_report", {"destination_id": 4, "ok": False, "error": "disk full"})
        answer = self.srv.checkin()
        self.assertNotIn("restore_jobs", answer)  # nothing to restore from a failed backup
        self.srv.post("destination_size_report", {"destination_id": 4, "size_bytes": 1})
        page = self.srv.page()
        self.assertIn("pg_dump: &lt;b&gt;connection refused&lt;/b&gt;", page)
        self.assertNotIn("<b>connection", page)
        self.assertIn("disk full", page)
        self.assertIn("the backup of shop in task 1 failed", page)
        result = self.srv.summary()
        self.assertEqual(result.returncode, 1)
        self.assertIn("not deleted: run ids [40]", result.stdout)
        self.assertIn("Some work failed.", result.stdout)

    def test_a_task_with_two_storages_is_tracked_per_storage(self):
        self.srv.close()
        plan = base_plan(tasks=[{"task_id": 1, "database_names": ["shop"], "dump_format": "custom", "targets": [
            {"destination_id": 11, "destination": storage("/a"), "rotation_delete": []},
            {"destination_id": 12, "destination": storage("/b"),
             "rotation_delete": [{"run_id": 3, "file_path": "/b/old"}]}]}])
        self.srv = RunningServer(plan)
        task = self.srv.checkin()["tasks"][0]
        self.assertEqual(task["run_ids"], {})
        a, b = (x["run_ids"] for x in task["targets"])
        self.assertNotEqual(a["shop"], b["shop"])
        self.srv.post("report", unit_report(1, b, "shop", status="failed", error_message="upload failed"))
        self.srv.post("report", unit_report(1, a, "shop", status="success", file_path="/a/shop/1.backup"))
        self.srv.post("report", {"task_id": 1, "run_ids": a, "results": [], "deleted_run_ids": []})
        self.srv.post("report", {"task_id": 1, "run_ids": b, "results": [], "deleted_run_ids": [3]})
        restore = self.srv.checkin()["restore_jobs"][0]
        self.assertEqual((restore["destination"], restore["source_file_path"]), (storage("/a"), "/a/shop/1.backup"))
        items = {i["item"]: (i["state"], i["text"]) for i in self.srv.state()["summary"]["items"]}
        self.assertEqual(items["task 1 (postgres) shop storage 11"], ("done", "/a/shop/1.backup"))
        self.assertEqual(items["task 1 (postgres) shop storage 12"], ("failed", "upload failed"))
        self.assertEqual(items["task 1 rotation storage 12"], ("done", "deleted run ids: [3]"))

    def test_every_report_endpoint_is_accepted(self):
        records = {
            "report": {"task_id": 9, "run_ids": None, "results": [], "deleted_run_ids": [1]},
            "heartbeat": {"current_activity": "idle"},
            "destination_test_report": {"destination_id": 1, "ok": True},
            "destination_size_report": {"destination_id": 1, "size_bytes": 10},
            "destination_speed_test_report": {"destination_id": 1, "avg_mbps": 55.5, "error": None},
            "source_server_report": {"server_id": 2, "ok": True, "pg_version": "15.5",
                                     "databases": [{"name": "shop", "size_bytes": 8}]},
            "restore_report": {"restore_id": 3, "status": "failed", "error_message": "bad \ud800 text"},
            "restore_target_check_report": {"check_id": 4, "ok": True, "db_exists": False},
        }
        for path, body in records.items():
            with self.subTest(path=path):
                self.assertEqual(self.srv.post(path, body), (200, {}))
        self.assertEqual(len(self.srv.reports()), len(records) - 1)  # heartbeats are not reports
        self.assertEqual(self.srv.state()["heartbeats"], 1)
        self.assertIn("bad \\ud800 text", self.srv.page())


def have_7zip():
    return shutil.which("7zz") or shutil.which("7za")


def past_runs(task_id, seconds, sizes, db="shop"):
    return [{"task_id": task_id, "database": db, "target": None, "seconds": s, "size": b,
             "finished": f"2026-12-{10 + i:02d}T10:00:00+00:00", "status": "success"}
            for i, (s, b) in enumerate(zip(seconds, sizes))]


class ProgressTest(unittest.TestCase):
    """What runs now and how far, and the recent runs of each task, on the status page."""

    def server(self, history=None):
        folder = tempfile.mkdtemp(prefix="devserver-progress-")
        self.addCleanup(shutil.rmtree, folder, True)
        if history is not None:
            with open(os.path.join(folder, "runs.json"), "w") as f:
                json.dump(history, f)
        return devserver.Server(devserver.normalise_plan(base_plan()), folder, log=lambda _: None), folder

    def test_heartbeat_parts_are_kept_by_what_they_name(self):
        srv, _ = self.server()
        srv.heartbeat({"current_activity": "Dumping shop: 1.0 MiB of about 4.0 MiB, 1.0 MiB/s, "
                                           "about 3 s left | Archiving <Data>: 45%, about 2 min left"})
        # An upload posts heartbeats of its own; the queue's parts stay on the page.
        srv.heartbeat({"current_activity": "publishing to destination: 512 KiB of 1.0 MiB (50%), "
                                           "1.0 MiB/s, about 1 s left"})
        srv.heartbeat({"current_activity": "Dumping shop: 2.0 MiB of about 4.0 MiB, 1.0 MiB/s, "
                                           "about 2 s left | Rotating old backups (task 1)"})
        page = devserver.render_status(srv)
        for text in ("Running now", "2.0 MiB of about 4.0 MiB", "Archiving &lt;Data&gt;",
                     "<code>publishing to destination</code>", "Rotating old backups (task 1)",
                     'aria-label="50%"', 'aria-label="45%"'):
            self.assertIn(text, page)
        self.assertNotIn("1.0 MiB of about 4.0 MiB", page)  # the newer figure replaced it
        self.assertNotIn("<script", page)
        # An estimate has no percentage, so no bar.
        self.assertEqual(page.count("<svg"), 2)
        # A part that goes quiet leaves the list.
        for key, (t, part) in list(srv.running.items()):
            srv.running[key] = (t - devserver.datetime.timedelta(seconds=devserver.QUIET_SECONDS + 1), part)
        self.assertNotIn("Running now", devserver.render_status(srv))

    def test_recent_runs_are_drawn_per_task_and_kept_for_later_sessions(self):
        # Earlier sessions: about a minute and 10 MiB each; one line of the file is damaged.
        history = past_runs(1, [60, 62, 58], [10 << 20] * 3) + [{"task_id": "x"}]
        srv, folder = self.server(history)
        self.assertEqual(len(srv.history), 3)
        run_ids = srv.checkin({"in_progress_run_ids": [], "in_progress_restore_ids": []})["tasks"][0]["run_ids"]
        srv.runs[run_ids["shop"]].handed_out -= devserver.datetime.timedelta(seconds=200)
        srv.report("report", unit_report(1, run_ids, "shop", status="success", file_size_bytes=1 << 20),
                   "/api/agent/report")
        srv.report("report", unit_report(1, run_ids, "ledger", status="failed", error_message="x"),
                   "/api/agent/report")
        with open(os.path.join(folder, "runs.json")) as f:
            kept = json.load(f)
        self.assertEqual([(r["database"], r["status"]) for r in kept[3:]],
                         [("shop", "success"), ("ledger", "failed")])
        self.assertGreaterEqual(kept[3]["seconds"], 200)
        self.assertEqual(kept[3]["size"], 1 << 20)
        self.assertIsNone(kept[4]["size"])
        page = devserver.render_status(srv)
        self.assertIn("Recent runs", page)
        # One chart per task and database, each with its duration and its size.
        # 200 s and 1 MiB against about 60 s and 10 MiB.
        self.assertIn("Task 1 &middot; <code>shop</code> <span class=\"note\">slower than usual, "
                      "smaller than usual</span>", page)
        self.assertIn("Task 1 &middot; <code>ledger</code> <span class=\"note\">last run failed", page)
        self.assertEqual(page.count("<svg"), 4)
        self.assertEqual(page.count("<rect"), 2 * 4 + 2 * 1)
        self.assertIn("#a31515", page)  # the failed run's bars
        # A later session reads them again.
        again, _ = self.server(kept)
        self.assertEqual(len(again.history), 5)

    def test_a_slow_or_small_run_is_pointed_out(self):
        for seconds, size, note in ((200, 10 << 20, "slower than usual"), (60, 1 << 20, "smaller than usual"),
                                    (65, 11 << 20, None)):
            srv, _ = self.server(past_runs(1, [60, 62, 58, seconds], [10 << 20] * 3 + [size]))
            page = devserver.render_status(srv)
            for n in ("slower than usual", "smaller than usual"):
                (self.assertIn if n == note else self.assertNotIn)(n, page)


@unittest.skipUnless(os.access(os.environ.get("CVAGENT_BIN", ""), os.X_OK),
                     "CVAGENT_BIN does not name the agent binary")
@unittest.skipUnless(have_7zip(), "7-Zip is not installed")
class AgentTest(unittest.TestCase):
    """The real agent against the server: a files task with rotation, checks and a restore."""

    def test_real_agent(self):
        work = tempfile.mkdtemp(prefix="devserver-agent-")
        self.addCleanup(shutil.rmtree, work, True)
        src, store, restored = (os.path.join(work, d) for d in ("source", "storage", "restored"))
        os.makedirs(os.path.join(src, "sub"))
        with open(os.path.join(src, "sub", "data.txt"), "w") as f:
            f.write("payload of the demo\n")
        old = os.path.join(store, "source", "20200101_000000.7z")
        os.makedirs(os.path.dirname(old))
        with open(old, "w") as f:
            f.write("old copy")
        plan = {
            "api_key": KEY,
            "tasks": [{"task_id": 5, "task_type": "files", "database_names": [src],
                       "destination": storage(store), "encryption_enabled": True,
                       "encryption_password": SECRET,
                       "rotation_delete": [{"run_id": 2, "file_path": old}]}],
            "destination_tests": [dict(storage(store), destination_id=1)],
            "size_checks": [dict(storage(store), destination_id=1, after=[5])],
            "restore_jobs": [{"from_task": 5, "target_path": restored}],
        }
        srv = RunningServer(plan)
        self.addCleanup(srv.close)
        agent_dir = os.path.join(work, "agent")
        os.makedirs(agent_dir)
        shutil.copy(os.environ["CVAGENT_BIN"], os.path.join(agent_dir, "cvagent"))
        with open(os.path.join(agent_dir, "cvagent.cfg"), "w") as f:
            f.write(f"SERVER_URL={srv.url}\nAPI_KEY={KEY}\n"
                    f"SERVER_CERT_FINGERPRINT={srv.info['DEVSERVER_FINGERPRINT']}\n"
                    f"CHECKIN_INTERVAL_SEC=1\nSEVENZIP_PATH={have_7zip()}\n")
        env = dict(os.environ, ProgramData=os.path.join(work, "programdata"))
        with open(os.path.join(work, "console.txt"), "w") as console:
            agent = subprocess.Popen([os.path.join(agent_dir, "cvagent")], cwd="/", env=env,
                                     stdout=console, stderr=subprocess.STDOUT)
            try:
                result = srv.summary(wait=120)
            finally:
                agent.terminate()
                agent.wait(timeout=30)
        log = read(os.path.join(agent_dir, "cvagent.log"))
        self.assertEqual(result.returncode, 0, result.stdout + srv.output() + log)
        self.assertEqual(srv.state()["rejected"], [])  # every record passed the wire checks

        self.assertFalse(os.path.exists(old))
        self.assertEqual(read(os.path.join(restored, "source", "sub", "data.txt")), "payload of the demo\n")
        kinds = [data["endpoint"] for _, data in srv.reports()]
        for endpoint in ("/api/agent/report", "/api/agent/restore_report",
                         "/api/agent/destination_test_report", "/api/agent/destination_size_report"):
            self.assertIn(endpoint, kinds)
        unit = next(d["record"] for _, d in srv.reports() if d["record"].get("results"))
        item = unit["results"][0]
        self.assertEqual(item["status"], "success")
        self.assertTrue(os.path.isfile(item["file_path"]))
        self.assertEqual(item["file_size_bytes"], os.path.getsize(item["file_path"]))
        page = srv.page()
        self.assertIn(item["file_path"], page)
        self.assertIn("1.5.4", page)
        for where in (log, read(os.path.join(work, "console.txt")), srv.output(), page):
            self.assertNotIn(SECRET, where)


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@unittest.skipUnless(chromium(), "Chromium is not installed (Debian package chromium)")
class BrowserTest(unittest.TestCase):
    """The status page in headless Chromium, trusting exactly the server's certificate."""

    def run_chromium(self, srv, *args):
        profile = tempfile.mkdtemp(prefix="devserver-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        cmd = [chromium(), "--headless", "--disable-gpu", "--no-first-run", f"--user-data-dir={profile}",
               "--ignore-certificate-errors-spki-list=" + srv.info["DEVSERVER_SPKI"], *args, srv.url + "/"]
        if os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")  # Chromium's sandbox does not run as root
        return subprocess.run(cmd, capture_output=True, timeout=120)

    def test_status_page_renders_the_reports(self):
        # Runs of a task of earlier sessions: the latest took twice as long as usual.
        srv = RunningServer(base_plan(), history=past_runs(7, [61, 64, 59, 66, 63, 118],
                                                           [x << 20 for x in (12, 12, 13, 13, 13, 14)],
                                                           db="sales"))
        self.addCleanup(srv.close)
        run_ids = srv.checkin()["tasks"][0]["run_ids"]
        srv.post("heartbeat", {"current_activity": "Dumping shop"})
        srv.post("heartbeat", {"current_activity": "Dumping ledger: 1.2 GiB of about 3.4 GiB, 45 MiB/s, "
                                                   "about 50 s left"})
        srv.post("heartbeat", {"current_activity": "publishing to destination: 512 MiB of 1.0 GiB (50%), "
                                                   "64 MiB/s, about 8 s left"})
        srv.post("report", unit_report(1, run_ids, "shop", status="success", exit_code=0,
                                       file_path="/srv/backup/shop/20261216_101500.backup.7z",
                                       file_size_bytes=52000, sha256="5e" * 32))
        srv.post("report", unit_report(1, run_ids, "ledger", status="failed", exit_code=1,
                                       error_message='pg_dump: database "ledger" <does not exist>'))

        dom = self.run_chromium(srv, "--dump-dom")
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        text = dom.stdout.decode()
        self.assertIn("/srv/backup/shop/20261216_101500.backup.7z", text)
        self.assertIn("50.8 KiB (52000 bytes)", text)
        self.assertIn("sha256 " + "5e" * 32, text)
        self.assertIn('pg_dump: database "ledger" &lt;does not exist&gt;', text)
        self.assertIn("Dumping shop", text)
        self.assertIn("1.2 GiB of about 3.4 GiB, 45 MiB/s, about 50 s left", text)
        self.assertIn('aria-label="50%"', text)
        self.assertIn("slower than usual", text)
        self.assertGreaterEqual(text.count("<svg"), 3)

        shot = os.path.join(srv.dir, "status.png")
        result = self.run_chromium(srv, f"--screenshot={shot}", "--window-size=1280,1250",
                                   "--hide-scrollbars")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(png), 20000)  # a blank page is a few kilobytes
        if os.environ.get("DEVSERVER_SCREENSHOT"):
            shutil.copy(shot, os.environ["DEVSERVER_SCREENSHOT"])


if __name__ == "__main__":
    unittest.main()
