"""What the loopback stand-ins share: a threaded listener on 127.0.0.1 that
prints its port, the request log, and a byte relay for tunnels. Python 3
standard library only."""
import os
import socket
import socketserver
import sys
import threading
import time


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def get_request(self):
        # Small writes (TLS tickets, then the answer) go out at once rather
        # than wait for the peer's delayed acknowledgement.
        conn, addr = super().get_request()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn, addr


def exit_with_parent():
    """Ends the process once the parent is gone: a test that crashed never
    stops its stand-ins, which would keep its output pipes open."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def server_tls(cert, key):
    """A TLS server context for cert and key that notes the server name each
    client sends on its connection (as plx_sni)."""
    import ssl
    if not os.path.exists(cert):
        fail("no certificate " + cert)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)

    def remember_name(conn, name, _context):
        conn.plx_sni = name
    tls.sni_callback = remember_name
    return tls


def serve(handler, setup=None):
    """Binds 127.0.0.1 on an ephemeral port, prints the port and serves until
    killed or until its parent ends. setup(server) may add attributes the
    handler reads."""
    exit_with_parent()
    server = Server(("127.0.0.1", 0), handler)
    if setup:
        setup(server)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass


class Log:
    """One record per request, shaped like an HTTP head: the first line, then
    "name: value" lines (the stand-in's own notes have names starting with
    ":"), then an empty line. Each record is appended whole, so a test may
    read the file while the server runs."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, first, fields=()):
        if not self.path:
            return
        text = first + "\n" + "".join("%s: %s\n" % (n, v) for n, v in fields) + "\n"
        with self.lock, open(self.path, "a", encoding="latin-1") as out:
            out.write(text)


def read_head(stream, limit=1 << 16):
    """The request line and the header lines of one message (latin-1 text,
    line ends stripped); None when the peer closed first."""
    first = stream.readline(limit)
    if not first:
        return None
    lines = [first.decode("latin-1").rstrip("\r\n")]
    while True:
        line = stream.readline(limit)
        if not line or line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def split_headers(lines):
    out = []
    for line in lines:
        name, _, value = line.partition(":")
        out.append([name, value.strip()])
    return out


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def relay(a, b, a_pending=b""):
    """Copies bytes both ways between sockets a and b until both sides have
    closed; a_pending was already read from a."""
    if a_pending:
        b.sendall(a_pending)

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join()


def connect_local(port):
    """Every destination is reached on 127.0.0.1: the stand-ins never resolve
    a name, so no test name ever goes to DNS."""
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def fail(message):
    print(message, file=sys.stderr, flush=True)
    sys.exit(2)
