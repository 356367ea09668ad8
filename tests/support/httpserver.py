#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the HTTP client's loopback tests. Binds
127.0.0.1 on an ephemeral port, prints the port, logs every request (request
line, headers, the body's length, the TLS server name the client sent; or
"TLS-FAILED" for a failed handshake) and answers from a script: a JSON
object that maps a request target (path and query, or path alone, or "*"),
each optionally preceded by the method and a blank ("GET /x" wins over
"/x"), to an answer or to a list of answers given in turn (the last one
repeats):

  {"file": PATH}      the file's bytes: 200, or 206 with Content-Range for
                      "Range: bytes=A-B", 416 outside it; HEAD sends the
                      headers only
  {"status": N, "reason": TEXT, "headers": [[NAME, VALUE], ...],
   "body": TEXT, "framing": F, "chunk": N}
                      F is "length" (Content-Length, the default),
                      "chunked" (chunks of at most "chunk" bytes), "close"
                      (no length: the body ends when the connection closes)
                      or "both" (Content-Length and chunked together)
  {"raw": TEXT}       exactly these bytes (latin-1), then close

Any answer may add "stall": "before" (answer nothing) or N (send the head
and the first N bytes of the body): the server then holds the connection
open, silent, until the client closes it (at most a minute).

Every answer closes the connection, as the client asks. With --cert and
--key the server speaks TLS.

  httpserver.py --script FILE [--log FILE] [--cert PEM --key PEM]
"""
import argparse
import json
import re
import socketserver
import ssl
import threading

from loopbacknet import Log, header, read_head, serve, server_tls, split_headers


def framed(entry, head):
    status = entry.get("status", 200)
    reason = entry.get("reason", "OK")
    body = entry.get("body", "").encode("latin-1")
    framing = entry.get("framing", "length")
    out = ["HTTP/1.1 %d %s" % (status, reason)]
    out += ["%s: %s" % (n, v) for n, v in entry.get("headers", [])]
    if framing in ("length", "both"):
        out.append("Content-Length: %d" % len(body))
    if framing in ("chunked", "both"):
        out.append("Transfer-Encoding: chunked")
    out.append("Connection: close")
    data = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
    if head:
        return data
    if framing in ("chunked", "both"):
        step = max(1, entry.get("chunk", 4096))
        for at in range(0, len(body), step):
            piece = body[at:at + step]
            data += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return data + b"0\r\n\r\n"
    return data + body


_files = {}
_files_lock = threading.Lock()


def file_bytes(path):
    """A served file's bytes, read once: tests and the bench fetch many
    ranges of the same file."""
    with _files_lock:
        if path not in _files:
            with open(path, "rb") as f:
                _files[path] = f.read()
        return _files[path]


def from_file(path, headers, head):
    content = file_bytes(path)
    size = len(content)
    wanted = header(headers, "Range")
    status, reason, extra, body = 200, "OK", [], content
    if wanted is not None:
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
        first = int(m.group(1)) if m else size
        last = min(int(m.group(2)) if m and m.group(2) else size - 1, size - 1)
        if not m or first > last:
            return framed({"status": 416, "reason": "Range Not Satisfiable",
                           "headers": [["Content-Range", "bytes */%d" % size]]}, head)
        status, reason, body = 206, "Partial Content", memoryview(content)[first:last + 1]
        extra = [["Content-Range", "bytes %d-%d/%d" % (first, last, size)]]
    out = ["HTTP/1.1 %d %s" % (status, reason), "Content-Length: %d" % len(body),
           "Accept-Ranges: bytes", "Connection: close"] + ["%s: %s" % (n, v) for n, v in extra]
    data = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
    # The body goes out as a view of the file's bytes: a client that reads a
    # large object from an offset and hangs up early (as htslib does) costs
    # no copy of the rest.
    return data if head else [data, body]


def cut_body(answer, count):
    """The head of answer and the first count bytes of its body."""
    data = b"".join(bytes(part) for part in (answer if isinstance(answer, list) else [answer]))
    end = data.find(b"\r\n\r\n")
    return data if end < 0 else data[:end + 4 + count]


def hold(connection):
    """Keeps a connection open without a word until the client closes it."""
    connection.settimeout(60)
    try:
        while connection.recv(65536):
            pass
    except OSError:
        pass


def write_answer(wfile, answer):
    """Writes an answer: bytes, or the list of from_file. In pieces, so that
    the socket's timeout bounds a stalled client, not a long transfer to a
    slow one."""
    for part in answer if isinstance(answer, list) else [answer]:
        for at in range(0, len(part), 1 << 20):
            wfile.write(part[at:at + (1 << 20)])
    wfile.flush()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        server = self.server
        sni = None
        self.request.settimeout(10)
        if server.tls:
            try:
                conn = server.tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                server.log.write("TLS-FAILED", [[":error", str(e)]])
                return
            sni = getattr(conn, "plx_sni", None)
            self.request = conn
            self.rfile = conn.makefile("rb")
            self.wfile = conn.makefile("wb")
        lines = read_head(self.rfile)
        if lines is None:
            return
        headers = split_headers(lines[1:])
        length = header(headers, "Content-Length")
        body = self.rfile.read(int(length)) if length and length.isdigit() else b""
        notes = [[":body-length", len(body)]] + ([[":sni", sni]] if sni else [])
        server.log.write(lines[0], headers + notes)
        parts = lines[0].split(" ")
        method = parts[0]
        target = parts[1] if len(parts) > 1 else ""
        entry = self.entry(method, target)
        answer = self.answer(entry, method, headers)
        stall = entry.get("stall") if entry else None
        if stall is not None and stall != "before":
            answer = cut_body(answer, int(stall))
        try:
            if stall != "before":
                write_answer(self.wfile, answer)
            if stall is not None:
                hold(self.request)
                return
        except OSError:
            return  # the client gave up on the answer, as some tests expect
        if server.tls:
            try:
                self.request.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def entry(self, method, target):
        """The script's answer for this request; None for no route."""
        script, counts = self.server.script, self.server.counts
        plain = (target, target.split("?")[0], "*")
        keys = [method + " " + k for k in plain] + list(plain)
        key = next((k for k in keys if k in script), None)
        if key is None:
            return None
        entry = script[key]
        if isinstance(entry, list):
            with self.server.lock:
                turn = counts.get(key, 0)
                counts[key] = turn + 1
            entry = entry[min(turn, len(entry) - 1)]
        return entry

    def answer(self, entry, method, headers):
        if entry is None:
            return framed({"status": 404, "reason": "Not Found", "body": "no route\n"}, method == "HEAD")
        if "raw" in entry:
            return entry["raw"].encode("latin-1")
        if "file" in entry:
            return from_file(entry["file"], headers, method == "HEAD")
        return framed(entry, method == "HEAD")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    tls = None
    if args.cert:
        tls = server_tls(args.cert, args.key)

    def setup(server):
        server.script = script
        server.counts = {}
        server.lock = threading.Lock()
        server.log = Log(args.log)
        server.tls = tls
    serve(Handler, setup)


if __name__ == "__main__":
    main()
