#!/usr/bin/env python3
"""The expected request path and Authorization of each signing case, from
python3-botocore's S3 signer (the object store's own rules: the path is
signed as sent, already percent-encoded).

Input: a JSON list of cases (fields below). Output: one line per case,
"<encoded path>\t<Authorization>\t<canonical request, newlines as \\n>".
The signer's own headers are built here from the case, not taken from the
program under test; only host, content-type and x-amz-* headers are signed.
Exits 77 when botocore is missing; the test then fails under CI=true and
skips elsewhere.
"""
import hashlib
import json
import sys

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    from botocore.utils import percent_encode
except ImportError:
    print("python3-botocore is missing", file=sys.stderr)
    sys.exit(77)


def expected(case):
    path = percent_encode(b"/" + bytes.fromhex(case["key_hex"]), safe="/~")
    body = case["body"].encode()
    headers = {}
    for name, value in case["headers"]:
        lower = name.lower()
        if lower in ("host", "content-type") or lower.startswith("x-amz-"):
            headers[name] = value
    headers["X-Amz-Date"] = case["timestamp"]
    headers["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest()
    headers["Host"] = case["host"]
    if case["token"]:
        headers["X-Amz-Security-Token"] = case["token"]
    url = "https://" + case["host"] + path
    if case["query"]:
        url += "?" + case["query"]
    request = AWSRequest(method=case["method"], url=url, headers=headers, data=body)
    request.context["timestamp"] = case["timestamp"]
    token = case["token"] or None
    auth = S3SigV4Auth(Credentials(case["access"], case["secret"], token), case["service"],
                       case["region"])
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    headers_to_sign = auth.headers_to_sign(request)
    authorization = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        case["access"], auth.credential_scope(request), auth.signed_headers(headers_to_sign),
        signature)
    return path, authorization, canonical


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    for case in cases:
        path, authorization, canonical = expected(case)
        print("%s\t%s\t%s" % (path, authorization, canonical.replace("\n", "\\n")))


if __name__ == "__main__":
    main()
