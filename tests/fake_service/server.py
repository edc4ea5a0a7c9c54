#!/usr/bin/env python3
"""A stand-in for the report service, for tests of its client.

Listens on 127.0.0.1 (port 0: the kernel picks one) and prints the port as its first
line of output. It checks HTTP Basic authentication, answers "/v1/jobs/create" and
"/v1/jobs/<id>/report", and keeps what it receives in the --store directory:
  requests.jsonl      one JSON object per request: method, path, headers, body length and
                      the monotonic time of its arrival
  upload-<n>.bin      the body of the n-th upload (from 1)
Faults are chosen on the command line, so each test starts the service it needs.
"""

import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--key", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--register-fail", type=int, default=0,
                   help="answer this many registrations with --register-fail-status first")
    p.add_argument("--register-fail-status", type=int, default=500)
    p.add_argument("--register-body", default="ok",
                   choices=["ok", "malformed", "no-download-key", "duplicate-id", "echo-secret"])
    p.add_argument("--register-delay", type=float, default=0.0)
    p.add_argument("--upload-fail", type=int, default=0,
                   help="answer this many uploads with --upload-fail-status first")
    p.add_argument("--upload-fail-status", type=int, default=500)
    p.add_argument("--upload-delay", type=float, default=0.0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    return p.parse_args()


ARGS = parse_args()
LOCK = threading.Lock()
STATE = {"registrations": 0, "uploads": 0, "jobs": set()}


def record(entry):
    with LOCK:
        with open(os.path.join(ARGS.store, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        expected = "Basic " + base64.b64encode(
            (ARGS.key + ":" + ARGS.secret).encode()).decode()
        return self.headers.get("Authorization") == expected

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        # The request line's own target: http.server folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1]
        record({"method": "POST", "path": target,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_length": len(body), "time": time.monotonic()})
        if not self.authorized():
            return self.answer(401, json.dumps("unauthorized"))
        if target == "/v1/jobs/create":
            return self.create()
        parts = target.split("/")
        if len(parts) == 5 and parts[:3] == ["", "v1", "jobs"] and parts[4] == "report":
            return self.report(parts[3], body)
        return self.answer(404, json.dumps("not found"))

    def create(self):
        with LOCK:
            STATE["registrations"] += 1
            n = STATE["registrations"]
        time.sleep(ARGS.register_delay)
        if n <= ARGS.register_fail:
            return self.answer(ARGS.register_fail_status, json.dumps("try again"))
        job_id = str(uuid.uuid4())
        with LOCK:
            STATE["jobs"].add(job_id)
        download_key = "dk-" + job_id
        kind = ARGS.register_body
        if kind == "malformed":
            return self.answer(200, '{"id": "%s", "download_key": ' % job_id)
        if kind == "no-download-key":
            return self.answer(200, json.dumps({"id": job_id, "note": "x"}))
        if kind == "duplicate-id":
            return self.answer(200, '{"id": "%s", "id": "%s", "download_key": "%s"}'
                               % (job_id, str(uuid.uuid4()), download_key))
        if kind == "echo-secret":
            # A broken service that puts the password it received into its answer.
            return self.answer(200, json.dumps({"id": ARGS.secret, "download_key": ARGS.secret}))
        return self.answer(200, json.dumps({"id": job_id, "download_key": download_key,
                                            "extra": {"ignored": True}}))

    def report(self, job_id, body):
        with LOCK:
            known = job_id in STATE["jobs"]
            if known:
                STATE["uploads"] += 1
                n = STATE["uploads"]
        if not known:
            return self.answer(404, json.dumps("no such job"))
        with open(os.path.join(ARGS.store, "upload-%d.bin" % n), "wb") as f:
            f.write(body)
        time.sleep(ARGS.upload_delay)
        if n <= ARGS.upload_fail:
            return self.answer(ARGS.upload_fail_status, json.dumps("try again"))
        return self.answer(200, json.dumps("dl-" + job_id))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
