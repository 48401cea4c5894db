# A stand-in SQL Server for the ODBC tests: speaks enough TDS 7.4 for FreeTDS to sign in
# over TLS, records what each connection sent (the login's fields and every batch) as JSON
# lines, and answers each batch with one integer row. A positive close count N hangs up on
# every connection after answering N batches; a negative one hangs up on receiving batch
# N+1 without answering it, as a restarted server or a dropped link would.
# Arguments: port, certificate, key, record file, close count (0: never).
import json, socket, ssl, struct, sys, threading

port, cert, key, record = sys.argv[1:5]
close_after = int(sys.argv[5])
lock = threading.Lock()
counter = [0]


def note(entry):
    with lock:
        with open(record, 'a') as f:
            f.write(json.dumps(entry) + '\n')


def packet(typ, payload):
    return struct.pack('>BBHHBB', typ, 1, len(payload) + 8, 0, 1, 0) + payload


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
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(inc, out, server_side=True)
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


def done(status=0, count=0, cmd=0):
    return b'\xfd' + struct.pack('<HHQ', status, cmd, count)


def login_ack():
    name = 'Microsoft SQL Server'.encode('utf-16-le')
    body = b'\x01' + b'\x74\x00\x00\x04' + bytes([len(name) // 2]) + name + b'\x0f\x00\x07\xd0'
    return b'\xad' + struct.pack('<H', len(body)) + body + done()


def int_row(value):
    meta = b'\x81' + struct.pack('<H', 1) + struct.pack('<IH', 0, 0) + b'\x38' + b'\x00'
    return meta + b'\xd1' + struct.pack('<i', value) + done(0x10, 1, 0xc1)


def serve(sock, n):
    c = Conn(sock)
    try:
        c.read_message()
        c.send(prelogin_answer())
        c.start_tls()
        _, login = c.read_message()
        entry = login_fields(login)
        entry['conn'] = n
        note(entry)
        c.send(packet(4, login_ack()))
        answered = 0
        while True:
            typ, body = c.read_message()
            if typ == 1:
                skip = struct.unpack('<I', body[:4])[0]
                note({'conn': n, 'batch': body[skip:].decode('utf-16-le', 'replace')})
            else:
                note({'conn': n, 'packet': typ})
            if close_after < 0 and answered >= -close_after:
                break
            c.send(packet(4, int_row(1) if typ == 1 else done(0x20 if typ == 6 else 0)))
            answered += 1
            if close_after > 0 and answered >= close_after:
                break
    except (EOFError, OSError, ssl.SSLError):
        pass
    sock.close()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', int(port)))
srv.listen(16)
while True:
    s, _ = srv.accept()
    counter[0] += 1
    threading.Thread(target=serve, args=(s, counter[0]), daemon=True).start()
