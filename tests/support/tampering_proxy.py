# A WebDAV storage whose link changes what is uploaded through it, as a faulty proxy or a
# short write on the way would: an HTTP proxy in front of a real WebDAV server that passes
# every request on, except that a PUT whose path holds "/flip" gets one byte in its middle
# flipped, "/cut" loses its last byte, and "/swap" is replaced by as many other bytes.
# Arguments: listening port, upstream port.
import http.client, http.server, socketserver, sys

port, upstream = int(sys.argv[1]), int(sys.argv[2])


def tamper(path, body):
    if not body:
        return body
    if '/flip' in path:
        b = bytearray(body)
        b[len(b) // 2] ^= 0x01
        return bytes(b)
    if '/cut' in path:
        return body[:-1]
    if '/swap' in path:
        return b'R' * len(body)
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def relay(self):
        length = self.headers.get('Content-Length')
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            body = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(length)) if length else b''
        if self.command == 'PUT':
            body = tamper(self.path, body)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ('content-length', 'transfer-encoding', 'connection')}
        if body or self.command in ('PUT', 'POST'):
            headers['Content-Length'] = str(len(body))
        conn = http.client.HTTPConnection('127.0.0.1', upstream, timeout=120)
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ('content-length', 'transfer-encoding', 'connection'):
                self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)
        conn.close()

    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = relay
    do_PROPFIND = do_PROPPATCH = do_MKCOL = do_MOVE = do_COPY = do_OPTIONS = relay
    do_LOCK = do_UNLOCK = relay

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(('127.0.0.1', port), Handler).serve_forever()
