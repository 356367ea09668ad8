#!/usr/bin/env python3
"""CONNECT proxy stand-in for the HTTP client's loopback tests. Binds
127.0.0.1 on an ephemeral port, prints the port, logs every request line and
its headers, and tunnels each CONNECT to 127.0.0.1 at the
asked port (the host part is logged, never resolved); with --route-to
PORT every tunnel goes to 127.0.0.1:PORT whatever host and port it asks
for, so that a client may name a host of a test domain. With --user and
--password it asks for Basic credentials (407 with --challenge) until
Proxy-Authorization carries them; with --status it answers every request
with that status and a short body instead.

  connectproxy.py [--log FILE] [--user U --password P] [--challenge TEXT]
                  [--status N] [--route-to PORT]
"""
import argparse
import base64
import socketserver

from loopbacknet import Log, connect_local, header, read_head, relay, serve, split_headers


def answer(wfile, status, reason, headers=(), body=b""):
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % h for h in headers]
    lines.append("Content-Length: %d" % len(body))
    wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    wfile.flush()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        opts = self.server.opts
        lines = read_head(self.rfile)
        if lines is None:
            return
        headers = split_headers(lines[1:])
        self.server.log.write(lines[0], headers)
        if opts.status:
            answer(self.wfile, opts.status, "Refused", body=b"refused by the stand-in\n")
            return
        if opts.user is not None:
            wanted = "Basic " + base64.b64encode(
                ("%s:%s" % (opts.user, opts.password)).encode()).decode()
            if header(headers, "Proxy-Authorization") != wanted:
                answer(self.wfile, 407, "Proxy Authentication Required",
                       [("Proxy-Authenticate", opts.challenge)], b"credentials needed\n")
                return
        parts = lines[0].split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            answer(self.wfile, 405, "Method Not Allowed")
            return
        _, _, port = parts[1].rpartition(":")
        try:
            upstream = connect_local(opts.route_to or int(port))
        except (OSError, ValueError):
            answer(self.wfile, 502, "Bad Gateway")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        upstream.settimeout(None)
        # The client speaks only after the 200, so nothing is left buffered.
        relay(self.connection, upstream)
        upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--challenge", default='Basic realm="loopback"')
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--route-to", type=int, default=0)
    opts = parser.parse_args()

    def setup(server):
        server.opts = opts
        server.log = Log(opts.log)
    serve(Handler, setup)


if __name__ == "__main__":
    main()
