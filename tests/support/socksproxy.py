#!/usr/bin/env python3
"""SOCKS5 stand-in for the HTTP client's loopback tests. Binds 127.0.0.1 on
an ephemeral port, prints the port, logs each connect request ("SOCKS",
command, address type, host, port; the greeting and user below it) and
tunnels it to 127.0.0.1 at the asked port (names are logged, never
resolved). Options script its answers:
--reply CODE refuses with that reply code, --bound-type 1|3|4 picks the
form of the bound address in a success reply, --user/--password require the
username/password method, --version N answers the greeting with SOCKS
version N, --method N chooses that method.

  socksproxy.py [--log FILE] [--reply N] [--bound-type T] [--user U
                --password P] [--version N] [--method N]
"""
import argparse
import ipaddress
import socketserver
import struct

from loopbacknet import Log, connect_local, relay, serve


def exact(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def bound_address(kind, port):
    if kind == 3:
        name = b"bound.loopback"
        return bytes([3, len(name)]) + name + struct.pack(">H", port)
    if kind == 4:
        return bytes([4]) + ipaddress.ip_address("::1").packed + struct.pack(">H", port)
    return bytes([1, 127, 0, 0, 1]) + struct.pack(">H", port)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            self.negotiate()
        except EOFError:
            pass

    def negotiate(self):
        opts, sock = self.server.opts, self.request
        sock.settimeout(10)
        version, count = exact(sock, 2)
        methods = exact(sock, count)
        if opts.method is not None:
            method = opts.method
        elif opts.user is not None:
            method = 2 if 2 in methods else 255
        else:
            method = 0 if 0 in methods else 255
        sock.sendall(bytes([opts.version, method]))
        record = [[":greeting", " ".join(str(b) for b in [version] + list(methods))]]
        if method == 2:
            _, ulen = exact(sock, 2)
            user = exact(sock, ulen).decode("latin-1")
            plen = exact(sock, 1)[0]
            password = exact(sock, plen).decode("latin-1")
            record.append([":user", user])
            ok = user == opts.user and password == opts.password
            sock.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                self.server.log.write("SOCKS-REFUSED", record)
                return
        elif method != 0:
            self.server.log.write("SOCKS-REFUSED", record)
            return
        _, command, _, kind = exact(sock, 4)
        if kind == 1:
            host = str(ipaddress.ip_address(exact(sock, 4)))
        elif kind == 4:
            host = str(ipaddress.ip_address(exact(sock, 16)))
        elif kind == 3:
            host = exact(sock, exact(sock, 1)[0]).decode("latin-1")
        else:
            host = None
        port = struct.unpack(">H", exact(sock, 2))[0]
        self.server.log.write("SOCKS %d %d %s %d" % (command, kind, host, port), record)
        if opts.reply:
            sock.sendall(bytes([5, opts.reply, 0]) + bound_address(1, 0))
            return
        try:
            upstream = connect_local(port)
        except OSError:
            sock.sendall(bytes([5, 5, 0]) + bound_address(1, 0))
            return
        sock.sendall(bytes([5, 0, 0]) + bound_address(opts.bound_type, upstream.getsockname()[1]))
        sock.settimeout(None)
        upstream.settimeout(None)
        relay(sock, upstream)
        upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--reply", type=int, default=0)
    parser.add_argument("--bound-type", type=int, default=1, choices=(1, 3, 4))
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--version", type=int, default=5)
    parser.add_argument("--method", type=int)
    opts = parser.parse_args()

    def setup(server):
        server.opts = opts
        server.log = Log(opts.log)
    serve(Handler, setup)


if __name__ == "__main__":
    main()
