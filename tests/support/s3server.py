#!/usr/bin/env python3
"""Object-store stand-in for the loopback tests of s3:// inputs. Serves the
files under --root as the objects of one bucket over HTTPS (the key is the
request path, percent-decoded once, below the root): HEAD answers the
length, GET the bytes, "Range: bytes=A-B" 206 with Content-Range. Every
request must carry an AWS Signature Version 4 made with the configured key
id, secret, region and (with --token) session token: python3-botocore's S3
signer recomputes it over the headers the request lists as signed, and any
mismatch, a missing or unsigned required header, a stale date or a payload
hash that does not match the body is answered 403. With --get-status N
every signed GET is answered N instead (an object lost after it was
opened: 404; a failing store: 500). Binds 127.0.0.1 on an
ephemeral port, prints the port and logs every request (request line,
headers, the body's length, the TLS server name, the decoded key and the
verdict on its signature as ":auth"; "TLS-FAILED" for a failed handshake).
The secret never reaches the log.

  s3server.py --root DIR --host BUCKET.SUFFIX --access-key ID --secret KEY
              --region R [--token T] [--get-status N] --cert PEM --key PEM
              [--log FILE]

Exits 77 when botocore is missing.
"""
import argparse
import datetime
import hashlib
import hmac
import os
import re
import socketserver
import ssl
import sys
import urllib.parse

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    print("python3-botocore is missing", file=sys.stderr)
    sys.exit(77)

from httpserver import framed, from_file, write_answer
from loopbacknet import Log, header, read_head, serve, server_tls, split_headers

AUTH_RE = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/,]+)/(\d{8})/([^/,]+)/([^/,]+)/aws4_request,"
                     r" ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})")
# How far a request's date may be from the stand-in's clock, as the store allows.
SKEW = datetime.timedelta(minutes=15)


def s3_error(status, reason, code, head):
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code></Error>\n" % code
    return framed({"status": status, "reason": reason, "body": body,
                   "headers": [["Content-Type", "application/xml"]]}, head)


def verify(opts, method, target, headers, body):
    """None when the request is signed as the store requires, else the
    reason of the refusal (the error code first)."""
    authorization = header(headers, "Authorization")
    if authorization is None:
        return "AccessDenied: no Authorization"
    m = AUTH_RE.fullmatch(authorization.strip())
    if not m:
        return "AuthorizationHeaderMalformed: " + authorization.split(" ")[0]
    key_id, date, region, service, signed, signature = m.groups()
    if key_id != opts.access_key:
        return "InvalidAccessKeyId: " + key_id
    if region != opts.region or service != "s3":
        return "AuthorizationHeaderMalformed: scope %s/%s" % (region, service)
    stamp = header(headers, "X-Amz-Date") or ""
    try:
        when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
    except ValueError:
        return "AccessDenied: X-Amz-Date %r" % stamp
    if stamp[:8] != date:
        return "SignatureDoesNotMatch: scope date %s, request date %s" % (date, stamp)
    if abs(datetime.datetime.utcnow() - when) > SKEW:
        return "RequestTimeTooSkewed: " + stamp
    names = signed.split(";")
    token = header(headers, "X-Amz-Security-Token")
    required = ["host", "x-amz-content-sha256", "x-amz-date"] + (
        ["x-amz-security-token"] if token is not None else [])
    for name in required:
        if name not in names:
            return "AccessDenied: %s not signed" % name
    if token != opts.token:
        return "InvalidToken: " + ("missing" if token is None else "not the configured one")
    if header(headers, "X-Amz-Content-SHA256") != hashlib.sha256(body).hexdigest():
        return "XAmzContentSHA256Mismatch"
    chosen = {}
    for name in names:
        value = header(headers, name)
        if value is None:
            return "AccessDenied: signed header %s missing" % name
        chosen[name] = value
    request = AWSRequest(method=method, url="https://" + chosen["host"] + target, headers=chosen,
                         data=body)
    request.context["timestamp"] = stamp
    signer = S3SigV4Auth(Credentials(opts.access_key, opts.secret, opts.token), "s3", opts.region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if not hmac.compare_digest(expected, signature):
        return "SignatureDoesNotMatch"
    return None


def object_key(target):
    """The key of a request target (percent-decoded once), or None when it
    names nothing below the root (a query; an empty, "." or ".." segment)."""
    if not target.startswith("/") or "?" in target:
        return None
    key = urllib.parse.unquote_to_bytes(target[1:])
    if any(p in (b"", b".", b"..") for p in key.split(b"/")):
        return None
    return key


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        opts = self.server.opts
        self.request.settimeout(10)
        try:
            conn = self.server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.server.log.write("TLS-FAILED", [[":error", str(e)]])
            return
        rfile, wfile = conn.makefile("rb"), conn.makefile("wb")
        lines = read_head(rfile)
        if lines is None:
            return
        headers = split_headers(lines[1:])
        length = header(headers, "Content-Length")
        body = rfile.read(int(length)) if length and length.isdigit() else b""
        parts = lines[0].split(" ")
        method, target = (parts[0], parts[1]) if len(parts) == 3 else ("", "")
        head = method == "HEAD"
        refusal = verify(opts, method, target, headers, body) if method else "BadRequest"
        key = object_key(target)
        path = os.path.join(os.fsencode(opts.root), key) if key is not None else None
        notes = [[":body-length", len(body)], [":sni", getattr(conn, "plx_sni", None) or ""],
                 [":key", key.decode("latin-1") if key is not None else ""],
                 [":auth", "refused: " + refusal if refusal else "verified"]]
        self.server.log.write(lines[0], headers + notes)
        if refusal:
            answer = s3_error(403, "Forbidden", refusal.split(":")[0], head)
        elif method not in ("GET", "HEAD"):
            answer = s3_error(405, "Method Not Allowed", "MethodNotAllowed", head)
        elif (header(headers, "Host") or "").lower() != opts.host.lower():
            answer = s3_error(404, "Not Found", "NoSuchBucket", head)
        elif path is None or not os.path.isfile(path):
            answer = s3_error(404, "Not Found", "NoSuchKey", head)
        elif method == "GET" and opts.get_status:
            answer = s3_error(opts.get_status, "Refused", "StandInRefusal", head)
        else:
            answer = from_file(path, headers, head)
        try:
            write_answer(wfile, answer)
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--host", required=True, help="the bucket's virtual host")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--token")
    parser.add_argument("--get-status", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log")
    opts = parser.parse_args()
    tls = server_tls(opts.cert, opts.key)

    def setup(server):
        server.opts = opts
        server.log = Log(opts.log)
        server.tls = tls
    serve(Handler, setup)


if __name__ == "__main__":
    main()
