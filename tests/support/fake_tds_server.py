# A stand-in SQL Server for the ODBC tests: speaks enough TDS 7.4 for FreeTDS to sign in
# over TLS, records what each connection sent (the login's fields and every batch or
# sp_executesql call with its parameters) as JSON lines, and answers the statements the
# agent issues from a small catalogue of databases kept in memory.
#
# BACKUP DATABASE writes a real file at the path it is given and RESTORE reads one, both as
# the account the server runs as: with "run_as" [uid, gid] in the scenario the server drops
# to that user with that group as its only group right after start, as SQL Server's own
# account would be, so every operating-system error it reports (3201, 5133, 3634) is real.
# Failures that cannot be produced for real here (no rights, a full disk, damage found by
# CHECKDB) come from the scenario, with SQL Server's own numbers and texts.
#
# A positive close count N hangs up on every connection after answering N requests; a
# negative one hangs up on receiving request N+1 without answering it, as a restarted
# server or a dropped link would.
# Arguments: port, certificate, key, record file, close count (0: never), scenario file
# (optional JSON, read again before every statement). Its keys: "version", "edition",
# "engine_edition", "instance" (the server's facts); "logins" {login: password} (absent: any
# sign-in is accepted); "databases" {name: {"size", "corrupt", "encrypted", "state",
# "files"}} (each added once, the first time a scenario names it); "data_path", "log_path";
# "no_compression" (1844 for COMPRESSION); "restore_seconds" (how long a RESTORE takes);
# "stats_seconds" (the pause after each "N percent processed." of a BACKUP ... WITH STATS,
# whose messages then go out as they come, each ending its own result as SQL Server's do);
# "run_as" [uid, gid] (read at start only); "fail" {kind: [[number, class, text], ...]} with
# kind one of props, backup, verify, filelist, restore, checkdb, drop, and {db} and {path}
# filled into the texts.
import datetime, hashlib, json, os, re, socket, ssl, struct, sys, threading, time

port, cert, key, record = sys.argv[1:5]
close_after = int(sys.argv[5])
scenario_fd = os.open(sys.argv[6], os.O_RDONLY) if len(sys.argv) > 6 and sys.argv[6] else None
lock = threading.Lock()
counter = [0]
record_file = open(record, 'a')

MAGIC = b'CVFAKEMSSQL1\n'
COLLATION = b'\x09\x04\xd0\x00\x34'  # Latin1_General_CI_AS


def scenario():
    if scenario_fd is None:
        return {}
    data, off = b'', 0
    while True:
        chunk = os.pread(scenario_fd, 65536, off)
        if not chunk:
            break
        data += chunk
        off += len(chunk)
    return json.loads(data or b'{}')


def note(entry):
    with lock:
        record_file.write(json.dumps(entry) + '\n')
        record_file.flush()


def packet(typ, payload, last=True):
    out = b''
    # Split into 4096-byte packets, the size FreeTDS negotiates by default.
    size = 4096 - 8
    chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b'']
    for i, c in enumerate(chunks):
        status = 1 if last and i == len(chunks) - 1 else 0
        out += struct.pack('>BBHHBB', typ, status, len(c) + 8, 0, i + 1 & 0xff, 0) + c
    return out


class Conn:
    def __init__(self, sock):
        self.sock, self.tls, self.plain = sock, None, b''

    def recv_raw(self):
        d = self.sock.recv(65536)
        if not d:
            raise EOFError
        return d

    def read(self, n):
        while len(self.plain) < n:
            if self.tls is None:
                self.plain += self.recv_raw()
                continue
            try:
                self.plain += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.inc.write(self.recv_raw())
        out, self.plain = self.plain[:n], self.plain[n:]
        return out

    def read_message(self):
        typ, body = None, b''
        while True:
            h = self.read(8)
            typ = h[0]
            body += self.read(struct.unpack('>H', h[2:4])[0] - 8)
            if h[1] & 1:
                return typ, body

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
        else:
            self.tls.write(data)
            self.sock.sendall(self.out.read())

    def start_tls(self):
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = TLS.wrap_bio(inc, out, server_side=True)
        while True:  # handshake records travel inside pre-login packets
            _, body = self.read_message()
            inc.write(body)
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = out.read()
            if data:
                self.sock.sendall(packet(0x12, data))
            if done:
                break
        self.tls, self.inc, self.out = tls, inc, out


def prelogin_answer():
    opts = [(0, b'\x0f\x00\x07\xd0\x00\x00'), (1, b'\x01'), (4, b'\x00')]
    off, table, data = len(opts) * 5 + 1, b'', b''
    for t, v in opts:
        table += struct.pack('>BHH', t, off + len(data), len(v))
        data += v
    return packet(4, table + b'\xff' + data)


def login_fields(login):
    def field(i, password=False):
        o, n = struct.unpack('<HH', login[36 + 4 * i:40 + 4 * i])
        raw = bytearray(login[o:o + 2 * n])
        if password:
            raw = bytearray((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in raw)
        return raw.decode('utf-16-le')
    return {'user': field(1), 'password': field(2, True), 'app': field(3),
            'server': field(4), 'database': field(8),
            'tds': '%08x' % struct.unpack('<I', login[4:8])[0]}


# ---- tokens -------------------------------------------------------------------------

def us_varchar(s):
    b = s.encode('utf-16-le')
    return struct.pack('<H', len(b) // 2) + b


def b_varchar(s):
    b = s.encode('utf-16-le')
    return bytes([len(b) // 2]) + b


def message_token(number, klass, text, state=1):
    body = (struct.pack('<iBB', number, state, klass) + us_varchar(text) + b_varchar('FAKESQL') +
            b_varchar('') + struct.pack('<i', 1))
    return (b'\xaa' if klass > 10 else b'\xab') + struct.pack('<H', len(body)) + body


def done(status=0, count=0, cmd=0, token=b'\xfd'):
    return token + struct.pack('<HHQ', status, cmd, count)


def login_ack():
    name = 'Microsoft SQL Server'.encode('utf-16-le')
    body = b'\x01' + b'\x74\x00\x00\x04' + bytes([len(name) // 2]) + name + b'\x0f\x00\x07\xd0'
    return b'\xad' + struct.pack('<H', len(body)) + body + done()


# Column kinds: 'nvarchar', 'char', 'int', 'bigint', 'bit'.
def colmeta(cols):
    out = b'\x81' + struct.pack('<H', len(cols))
    for name, kind in cols:
        out += struct.pack('<IH', 0, 0x0001)  # user type, nullable
        if kind == 'nvarchar':
            out += b'\xe7' + struct.pack('<H', 520) + COLLATION
        elif kind == 'char':
            out += b'\xaf' + struct.pack('<H', 1) + COLLATION
        elif kind == 'int':
            out += b'\x26\x04'
        elif kind == 'bigint':
            out += b'\x26\x08'
        elif kind == 'bit':
            out += b'\x68\x01'
        out += b_varchar(name)
    return out


def row(cols, values):
    out = b'\xd1'
    for (_, kind), v in zip(cols, values):
        if kind in ('nvarchar', 'char'):
            if v is None:
                out += b'\xff\xff'
            else:
                b = v.encode('utf-16-le' if kind == 'nvarchar' else 'latin-1')
                out += struct.pack('<H', len(b)) + b
        elif kind in ('int', 'bigint', 'bit'):
            size = {'int': 4, 'bigint': 8, 'bit': 1}[kind]
            if v is None:
                out += b'\x00'
            else:
                out += bytes([size]) + int(v).to_bytes(size, 'little', signed=kind != 'bit')
    return out


class Failed(Exception):
    """A statement's error: SQL Server's messages, in order, as (number, class, text)."""
    def __init__(self, *messages):
        self.messages = list(messages)


class Answer:
    def __init__(self, flush=None, rpc=False):
        self.tokens = []  # (kind, bytes): kind 'result' or 'msg'
        self.flush_to = flush  # sends what is ready before the answer's end
        self.rpc = rpc  # inside sp_executesql a statement's results end in DONEINPROC

    def end_part(self):
        """Ends the statement's result so far; more results follow."""
        self.tokens.append(done(0x01, 0, 0, b'\xff' if self.rpc else b'\xfd'))

    def flush(self):
        if self.flush_to is not None and self.tokens:
            self.flush_to(b''.join(self.tokens))
            self.tokens = []

    def info(self, number, text):
        self.tokens.append(message_token(number, 10, text, 1))

    def result(self, cols, rows):
        data = colmeta(cols) + b''.join(row(cols, r) for r in rows)
        self.tokens.append(data + done(0x11, len(rows), 0xc1, b'\xff'))


# ---- the server's state ------------------------------------------------------------

state_lock = threading.Lock()
DATABASES = {}
BACKUPS_RUNNING = {}  # database name: percent_complete of its running BACKUP
next_id = [5]


def now_126():
    return datetime.datetime.utcnow().strftime('%Y-%m-%dT%H:%M:%S.%f')[:23]


def init_databases():
    for i, name in enumerate(['master', 'tempdb', 'model', 'msdb']):
        DATABASES[name] = {'id': i + 1, 'created': '2003-04-08T09:13:36.390', 'files': [],
                           'corrupt': False, 'encrypted': False, 'size': 0, 'state': 0}
    add_scenario_databases(scenario())


seen = set()


def add_scenario_databases(sc):
    """The scenario's databases, each added once (a later scenario may name more)."""
    for name, d in sc.get('databases', {}).items():
        if name in seen:
            continue
        seen.add(name)
        DATABASES[name] = {'id': next_id[0], 'created': now_126(),
                           'files': d.get('files') or default_files(name),
                           'corrupt': d.get('corrupt', False),
                           'encrypted': d.get('encrypted', False),
                           'size': d.get('size', 65536), 'state': d.get('state', 0)}
        next_id[0] += 1


def default_files(name):
    base = 'C:\\Program Files\\Microsoft SQL Server\\MSSQL16.MSSQLSERVER\\MSSQL\\DATA\\'
    return [[name, base + name + '.mdf', 'D'], [name + '_log', base + name + '_log.ldf', 'L']]


def find_db(name):
    for n, d in list(DATABASES.items()):  # a snapshot: other connections change it
        if n.lower() == name.lower():
            return n, d
    return None, None


def os_error(e):
    texts = {2: '2(The system cannot find the file specified.)', 13: '5(Access is denied.)',
             1: '5(Access is denied.)', 28: '112(There is not enough space on the disk.)',
             40: '1921(The name of the file cannot be resolved by the system.)',
             21: '5(Access is denied.)', 20: '3(The system cannot find the path specified.)'}
    return texts.get(e.errno, '%d(%s)' % (e.errno, e.strerror))


def unquote_ident(text):
    m = re.match(r'\[((?:[^\]]|\]\])*)\]', text)
    return (m.group(1).replace(']]', ']'), text[m.end():]) if m else (None, text)


def scripted(kind, **names):
    """The scenario's failure for this kind of statement, with {db} and {path} filled in."""
    msgs = scenario().get('fail', {}).get(kind)
    if msgs:
        raise Failed(*[(n, k, t.format(**names)) for n, k, t in msgs])


def payload_of(db, size):
    unit = ('%s row %%d of the fake backup\n' % db).encode()
    out, i = bytearray(), 0
    while len(out) < size:
        out += unit.replace(b'%d', str(i).encode())
        i += 1
    return bytes(out[:size])


def read_backup(path, ending):
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as e:
        raise Failed((3201, 16, "Cannot open backup device '%s'. Operating system error %s." %
                      (path, os_error(e))), (3013, 16, ending))
    bad = Failed((3241, 16, "The media family on device '%s' is incorrectly formed. SQL Server "
                            "cannot process this media family." % path), (3013, 16, ending))
    if not data.startswith(MAGIC) or b'\n' not in data[len(MAGIC):]:
        raise bad
    head, body = data[len(MAGIC):].split(b'\n', 1)
    try:
        meta = json.loads(head)
    except ValueError:
        raise bad
    if len(body) != meta.get('size') or hashlib.sha256(body).hexdigest() != meta.get('sha256'):
        raise Failed((3189, 16, 'Damage to the backup set was detected.'), (3013, 16, ending))
    return meta


def backup(db_text, params, options, ans):
    name, _ = unquote_ident(db_text)
    path = params.get('@P1')
    real, d = find_db(name)
    end = 'BACKUP DATABASE is terminating abnormally.'
    if d is None or d['state'] != 0:
        raise Failed((911, 16, "Database '%s' does not exist. Make sure that the name is "
                               "entered correctly." % name), (3013, 16, end))
    compressed = 'COMPRESSION' in options.upper()
    sc = scenario()
    if compressed and (sc.get('engine_edition', 3) == 4 or sc.get('no_compression')):
        raise Failed((1844, 16, 'BACKUP DATABASE WITH COMPRESSION is not supported on %s.' %
                      sc.get('edition', 'Express Edition (64-bit)')), (3013, 16, end))
    scripted('backup', db=real, path=path)
    body = payload_of(real, d['size'])
    meta = {'db': real, 'files': d['files'], 'corrupt': d['corrupt'], 'compressed': compressed,
            'size': len(body), 'sha256': hashlib.sha256(body).hexdigest()}
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o660)
        with os.fdopen(fd, 'wb') as f:
            f.write(MAGIC + json.dumps(meta).encode() + b'\n' + body)
    except OSError as e:
        code = 3202 if e.errno == 28 else 3201
        text = ("Write on '%s' failed: %s" % (path, os_error(e)) if code == 3202 else
                "Cannot open backup device '%s'. Operating system error %s." % (path, os_error(e)))
        raise Failed((code, 16, text), (3013, 16, end))
    if re.search(r'\bSTATS\s*=\s*5\b', options, re.I):
        pause = sc.get('stats_seconds', 0)
        try:
            for pct in range(5, 101, 5):
                with state_lock:
                    BACKUPS_RUNNING[real] = pct
                ans.info(3211, '%d percent processed.' % pct)
                if pause:
                    ans.end_part()
                    ans.flush()
                    time.sleep(pause)
        finally:
            with state_lock:
                BACKUPS_RUNNING.pop(real, None)
    pages = max(1, len(body) // 8192)
    ans.info(4035, "Processed %d pages for database '%s', file '%s' on file 1." %
             (pages, real, d['files'][0][0]))
    ans.info(3014, 'BACKUP DATABASE successfully processed %d pages in 0.012 seconds '
                   '(%.3f MB/sec).' % (pages, pages * 8192 / 0.012 / 1048576))


def restore_database(db_text, rest, params, ans):
    name, _ = unquote_ident(db_text)
    path = params.get('@P1')
    end = 'RESTORE DATABASE is terminating abnormally.'
    scripted('restore', db=name, path=path)
    meta = read_backup(path, end)
    moves = {}
    for logical, target in re.findall(r'MOVE (@P\d+) TO (@P\d+)', rest):
        moves[params[logical]] = params[target]
    known = {f[0].lower() for f in meta['files']}
    for logical in moves:
        if logical.lower() not in known:
            raise Failed((3234, 16, "Logical file '%s' is not part of database '%s'. Use RESTORE "
                                    "FILELISTONLY to list the logical file names." %
                          (logical, name)), (3013, 16, end))
    plan = []
    for logical, physical, _ in meta['files']:
        target = next((v for k, v in moves.items() if k.lower() == logical.lower()), physical)
        plan.append((logical, target))
    problems = []
    with state_lock:
        real, existing = find_db(name)
        for logical, target in plan:
            owner = next((n for n, d in DATABASES.items() if n != real and
                          any(f[1].lower() == target.lower() for f in d['files'])), None)
            if owner is not None:
                problems += [(1834, 16, "The file '%s' cannot be overwritten.  It is being used "
                                        "by database '%s'." % (target, owner))]
            elif not target.startswith('/') or not os.path.isdir(os.path.dirname(target)):
                problems += [(5133, 16, 'Directory lookup for the file "%s" failed with the '
                                        'operating system error 2(The system cannot find the file '
                                        'specified.).' % target)]
            else:
                continue
            problems += [(3156, 16, "File '%s' cannot be restored to '%s'. Use WITH MOVE to "
                                    "identify a valid location for the file." % (logical, target))]
        if problems:
            raise Failed(*(problems + [(3119, 16, 'Problems were identified while planning for '
                                                  'the RESTORE statement. Previous messages '
                                                  'provide details.'), (3013, 16, end)]))
        # The database shows in sys.databases, restoring, from the start of the RESTORE.
        entry = {'id': next_id[0], 'created': now_126(), 'corrupt': meta['corrupt'],
                 'encrypted': False, 'size': meta['size'], 'state': 1,
                 'files': [[l, t, f[2]] for (l, t), f in zip(plan, meta['files'])]}
        next_id[0] += 1
        if real is not None:
            del DATABASES[real]
        DATABASES[name] = entry
    time.sleep(scenario().get('restore_seconds', 0))
    for logical, target in plan:
        try:
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o660)
            os.write(fd, ('%s of %s\n' % (logical, name)).encode())
            os.close(fd)
        except OSError as e:
            entry['state'] = 6
            raise Failed((3634, 16, "The operating system returned the error '%s' while "
                                    "attempting 'RestoreContainer::ValidateTargetForCreation' "
                                    "on '%s'." % (os_error(e), target)),
                         (3156, 16, "File '%s' cannot be restored to '%s'. Use WITH MOVE to "
                                    "identify a valid location for the file." % (logical, target)),
                         (3119, 16, 'Problems were identified while planning for the RESTORE '
                                    'statement. Previous messages provide details.'),
                         (3013, 16, end))
    entry['state'] = 0
    pages = max(1, meta['size'] // 8192)
    ans.info(4035, "Processed %d pages for database '%s', file '%s' on file 1." %
             (pages, name, plan[0][0]))
    ans.info(3014, 'RESTORE DATABASE successfully processed %d pages in 0.020 seconds '
                   '(%.3f MB/sec).' % (pages, pages * 8192 / 0.02 / 1048576))


def drop(name):
    with state_lock:
        real, d = find_db(name)
        if d is None:
            raise Failed((3701, 16, "Cannot drop the database '%s', because it does not exist or "
                                    "you do not have permission." % name))
        scripted('drop', db=real, path='')
        del DATABASES[real]
    for _, physical, _ in d['files']:
        if physical.startswith('/'):
            try:
                os.unlink(physical)
            except OSError:
                pass


def checkdb(name):
    real, d = find_db(name)
    if d is None:
        raise Failed((2520, 16, "Could not find database '%s'. The database either does not "
                                "exist, or was dropped before a statement tried to use it. Verify "
                                "if the database name is correct." % name))
    scripted('checkdb', db=real, path='')
    if d['corrupt']:
        raise Failed(
            (8928, 16, 'Object ID 901578250, index ID 1, partition ID 72057594043301888, alloc '
                       'unit ID 72057594048544768 (type In-row data): Page (1:153) could not be '
                       'processed.  See other errors for details.'),
            (8939, 16, 'Table error: Object ID 901578250, index ID 1, partition ID '
                       '72057594043301888, alloc unit ID 72057594048544768 (type In-row data), '
                       'page (1:153). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are '
                       '2057 and -4.'),
            (8989, 16, "CHECKDB found 0 allocation errors and 2 consistency errors in database "
                       "'%s'." % real),
            (8958, 16, 'repair_allow_data_loss is the minimum repair level for the errors found '
                       'by DBCC CHECKDB (%s).' % real))


def identity_matches(name, params):
    real, d = find_db(name)
    return d is not None and str(d['id']) == params.get('@P2') and d['created'] == params.get('@P3')


def run_statement(sql, params, ans):
    sc = scenario()
    with state_lock:
        add_scenario_databases(sc)
    s = sql.strip()
    m = re.match(r'SELECT 1( AS \w+)?$', s)
    if m:
        return ans.result([('n' if m.group(1) else '', 'int')], [[1]])
    if "SERVERPROPERTY('ProductVersion')" in s:
        scripted('props')
        return ans.result([('', 'nvarchar'), ('', 'nvarchar'), ('', 'int'), ('', 'nvarchar')],
                          [[sc.get('version', '16.0.4135.4'),
                            sc.get('edition', 'Developer Edition (64-bit)'),
                            sc.get('engine_edition', 3), sc.get('instance')]])
    if "SERVERPROPERTY('InstanceDefaultDataPath')" in s:
        return ans.result([('', 'nvarchar'), ('', 'nvarchar')],
                          [[sc.get('data_path'), sc.get('log_path')]])
    if s.startswith('SELECT is_encrypted FROM sys.databases WHERE name = @P1'):
        _, d = find_db(params['@P1'])
        return ans.result([('is_encrypted', 'bit')], [[d['encrypted']]] if d else [])
    if s.startswith('SELECT CAST(percent_complete AS int) FROM sys.dm_exec_requests'):
        with state_lock:
            pct = BACKUPS_RUNNING.get(find_db(params['@P1'])[0])
        return ans.result([('', 'int')], [[pct]] if pct is not None else [])
    if s.startswith('SELECT COUNT(*) FROM sys.databases WHERE name = @P1'):
        _, d = find_db(params['@P1'])
        return ans.result([('', 'int')], [[1 if d else 0]])
    m = re.match(r'SELECT database_id, CONVERT\(nvarchar\(30\), create_date, 126\) FROM '
                 r'sys.databases WHERE name = @P1$', s)
    if m:
        _, d = find_db(params['@P1'])
        return ans.result([('database_id', 'int'), ('', 'nvarchar')],
                          [[d['id'], d['created']]] if d else [])
    if s.startswith('SELECT mf.name, mf.physical_name FROM sys.master_files mf'):
        _, d = find_db(params['@P1'])
        return ans.result([('name', 'nvarchar'), ('physical_name', 'nvarchar')],
                          [[f[0], f[1]] for f in (d['files'] if d else [])])
    if s.startswith('SELECT d.name, (SELECT SUM(CAST(mf.size AS bigint)) * 8192'):
        rows = [[n, d['size'] or 8 * 8192]
                for n, d in sorted(list(DATABASES.items()), key=lambda x: x[0].lower())
                if d['id'] != 2 and d['state'] == 0]
        return ans.result([('name', 'nvarchar'), ('', 'bigint')], rows)
    if "FILEPROPERTY(name, ''SpaceUsed'')" in s:
        # The used pages of the data files, asked inside the database for the free-space check.
        _, d = find_db(params['@P1'])
        if d is None:
            raise Failed((911, 16, "Database '%s' does not exist. Make sure that the name is "
                                   "entered correctly." % params['@P1']))
        return ans.result([('', 'bigint')], [[max(8192, d['size'])]])
    m = re.match(r'BACKUP DATABASE (\[.*\]) TO DISK = @P1 WITH (.*)$', s, re.S)
    if m:
        return backup(m.group(1), params, m.group(2), ans)
    if s == 'RESTORE VERIFYONLY FROM DISK = @P1 WITH CHECKSUM':
        scripted('verify', path=params['@P1'])
        read_backup(params['@P1'], 'VERIFY DATABASE is terminating abnormally.')
        return ans.info(3262, 'The backup set on file 1 is valid.')
    if s == 'RESTORE FILELISTONLY FROM DISK = @P1':
        scripted('filelist', path=params['@P1'])
        meta = read_backup(params['@P1'], 'RESTORE FILELIST is terminating abnormally.')
        cols = [('LogicalName', 'nvarchar'), ('PhysicalName', 'nvarchar'), ('Type', 'char'),
                ('FileGroupName', 'nvarchar'), ('Size', 'bigint'), ('MaxSize', 'bigint'),
                ('FileId', 'bigint'), ('IsReadOnly', 'bit')]
        return ans.result(cols, [[f[0], f[1], f[2], 'PRIMARY' if f[2] == 'D' else None,
                                  meta['size'], 35184372080640, i + 1, False]
                                 for i, f in enumerate(meta['files'])])
    m = re.match(r'RESTORE DATABASE (\[.*?\](?!\])) FROM DISK = @P1 WITH (.*)$', s, re.S)
    if m:
        return restore_database(m.group(1), m.group(2), params, ans)
    m = re.match(r'DBCC CHECKDB \((\[.*\])\) WITH NO_INFOMSGS, ALL_ERRORMSGS$', s)
    if m:
        return checkdb(unquote_ident(m.group(1))[0])
    m = re.match(r'(?:IF DB_ID\(@P1\) IS NOT NULL )?ALTER DATABASE (\[.*\]) SET (SINGLE_USER WITH '
                 r'ROLLBACK IMMEDIATE|MULTI_USER)$', s)
    if m:
        name = unquote_ident(m.group(1))[0]
        if find_db(name)[1] is None:
            if s.startswith('IF'):
                return
            raise Failed((5011, 14, "User does not have permission to alter database '%s', the "
                                    "database does not exist, or the database is not in a state "
                                    "that allows access checks." % name),
                         (5069, 16, 'ALTER DATABASE statement failed.'))
        return
    m = re.match(r'IF DB_ID\(@P1\) IS NOT NULL DROP DATABASE (\[.*\])$', s)
    if m:
        if find_db(params['@P1'])[1] is not None:
            drop(unquote_ident(m.group(1))[0])
        return
    m = re.match(r'IF EXISTS \(SELECT database_id, CONVERT\(nvarchar\(30\), create_date, 126\) '
                 r'FROM sys.databases WHERE name = @P1 AND database_id = @P2 AND '
                 r'CONVERT\(nvarchar\(30\), create_date, 126\) = @P3\) DROP DATABASE (\[.*\])$', s)
    if m:
        if identity_matches(params['@P1'], params):
            drop(unquote_ident(m.group(1))[0])
        return
    m = re.match(r'DROP DATABASE (\[.*\])$', s)
    if m:
        return drop(unquote_ident(m.group(1))[0])
    raise Failed((102, 15, "Incorrect syntax near '%s'." % s[:40]))


# ---- requests ----------------------------------------------------------------------

def read_param_value(body, i):
    """One RPC parameter: (name, value or None, next offset)."""
    n = body[i]
    name = body[i + 1:i + 1 + 2 * n].decode('utf-16-le')
    i += 1 + 2 * n + 1  # name, status flags
    typ = body[i]
    i += 1
    if typ in (0xe7, 0xef, 0xa7, 0xaf):  # nvarchar, nchar, varchar, char
        maxlen = struct.unpack('<H', body[i:i + 2])[0]
        i += 2 + 5
        wide = typ in (0xe7, 0xef)
        if maxlen == 0xffff:  # (max): chunked
            total = struct.unpack('<Q', body[i:i + 8])[0]
            i += 8
            data = b''
            if total != 0xffffffffffffffff:
                while True:
                    clen = struct.unpack('<I', body[i:i + 4])[0]
                    i += 4
                    if clen == 0:
                        break
                    data += body[i:i + clen]
                    i += clen
                return name, data.decode('utf-16-le' if wide else 'latin-1'), i
            return name, None, i
        ln = struct.unpack('<H', body[i:i + 2])[0]
        i += 2
        if ln == 0xffff:
            return name, None, i
        return name, body[i:i + ln].decode('utf-16-le' if wide else 'latin-1'), i + ln
    if typ in (0x63, 0x23):  # ntext, text
        i += 4 + 5
        ln = struct.unpack('<i', body[i:i + 4])[0]
        i += 4
        if ln < 0:
            return name, None, i
        return name, body[i:i + ln].decode('utf-16-le' if typ == 0x63 else 'latin-1'), i + ln
    if typ == 0x26:  # intn
        i += 1
        ln = body[i]
        return name, int.from_bytes(body[i + 1:i + 1 + ln], 'little', signed=True) if ln else None, \
            i + 1 + ln
    raise ValueError('parameter type %#x' % typ)


def parse_rpc(body):
    skip = struct.unpack('<I', body[:4])[0]
    i = skip
    n = struct.unpack('<H', body[i:i + 2])[0]
    i += 2
    if n == 0xffff:
        proc = struct.unpack('<H', body[i:i + 2])[0]
        i += 2
    else:
        proc = body[i:i + 2 * n].decode('utf-16-le')
        i += 2 * n
    i += 2  # option flags
    values = []
    while i < len(body):
        _, v, i = read_param_value(body, i)
        values.append(v)
    if proc != 10 and proc != 'sp_executesql':
        raise ValueError('procedure %r' % proc)
    sql, decl = values[0], values[1] if len(values) > 1 else ''
    names = re.findall(r'(@\w+)\s', (decl or '') + ' ')
    return sql, {nm.upper(): str(v) if v is not None else None for nm, v in zip(names, values[2:])}


def answer(sql, params, rpc, flush=None):
    ans = Answer(flush, rpc)
    try:
        run_statement(sql, params, ans)
        failure = None
    except Failed as f:
        failure = f
    except Exception as e:  # a fault of the stand-in itself: loud, not a lost connection
        failure = Failed((50000, 16, 'stand-in server fault: %r' % e))
    out = b''.join(ans.tokens)
    if failure is not None:
        out += b''.join(message_token(n, k, t) for n, k, t in failure.messages)
    status = 0x02 if failure is not None else 0
    if rpc:
        return out + b'\x79' + struct.pack('<i', 1 if failure else 0) + done(status, 0, 0xe0,
                                                                           b'\xfe')
    return out + done(status)


def serve(sock, n):
    c = Conn(sock)
    hung_up = False
    try:
        c.read_message()
        c.send(prelogin_answer())
        c.start_tls()
        _, login = c.read_message()
        entry = login_fields(login)
        entry['conn'] = n
        note(entry)
        logins = scenario().get('logins')
        if logins is not None and logins.get(entry['user']) != entry['password']:
            c.send(packet(4, message_token(18456, 14, "Login failed for user '%s'." %
                                           entry['user'], 1) + done(0x02)))
            return
        c.send(packet(4, login_ack()))
        answered = 0
        while True:
            typ, body = c.read_message()
            if typ == 1:
                skip = struct.unpack('<I', body[:4])[0]
                sql, params, rpc = body[skip:].decode('utf-16-le', 'replace'), {}, False
                note({'conn': n, 'batch': sql})
            elif typ == 3:
                sql, params = parse_rpc(body)
                rpc = True
                note({'conn': n, 'batch': sql, 'params': params})
            else:
                note({'conn': n, 'packet': typ})
            if close_after < 0 and answered >= -close_after:
                break
            if typ in (1, 3):
                c.send(packet(4, answer(sql, params, rpc,
                                     lambda part: c.send(packet(4, part, last=False)))))
            else:
                c.send(packet(4, done(0x20 if typ == 6 else 0)))
            answered += 1
            if close_after > 0 and answered >= close_after:
                hung_up = True
                break
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        sock.close()
        # Noted once closed: a test that reads it knows the client can see the hang-up.
        if hung_up:
            note({'conn': n, 'hung_up': True})


TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(cert, key)
TLS.maximum_version = ssl.TLSVersion.TLSv1_2
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', int(port)))
srv.listen(16)
run_as = scenario().get('run_as')
if run_as:
    # Codecs load lazily from the interpreter's folder, which the account may not reach.
    for codec in ('utf-16-le', 'latin-1', 'utf-8', 'ascii'):
        'x'.encode(codec).decode(codec)
    os.setgroups([])
    os.setgid(run_as[1])
    os.setuid(run_as[0])
init_databases()
while True:
    s, _ = srv.accept()
    counter[0] += 1
    threading.Thread(target=serve, args=(s, counter[0]), daemon=True).start()
