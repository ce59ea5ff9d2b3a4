#!/usr/bin/env python3
"""Memory of the proxy through a burst of large chat requests, on the loopback only.

Starts the given binary against a fake local model that answers every classification with a
SHELL verdict (so each request takes the local-answer road), measures its idle RSS, sends
--requests concurrent requests of --size bytes each over HTTP/1.1 (one connection each), and
prints the peak RSS (VmHWM) and the RSS at a few moments after the last reply, with the ratios
the memory targets name. Every wait is bounded; the proxy and the fake are stopped at the end.

    bench/burst.py build/release/tarnwick [--requests 100] [--size 1900000] [--cpus 0,1]
"""
import argparse
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

VERDICT = json.dumps({
    "id": "c", "object": "chat.completion", "created": 1, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop", "message": {
        "role": "assistant", "content": '{"intent": "SHELL", "confidence": 0.95}'}}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
}).encode()


class LocalModel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("content-length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                return
            left -= len(chunk)
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(VERDICT)))
        self.end_headers()
        self.wfile.write(VERDICT)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request_body(size):
    """A local-road request of about `size` bytes: one long user message of source text."""
    unit = 'fn main() {\n    println!("list the files");\n}\n'
    repeats = size // (len(json.dumps(unit)) - 2)
    return json.dumps({"model": "gpt-4o", "messages": [
        {"role": "system", "content": "You are a coding assistant."},
        {"role": "user", "content": "list the files under src: " + unit * repeats}]}).encode()


def one_request(port, body, barrier, results, i):
    """Sends all but the last byte, waits for every other request to be that far, then ends the
    body, so that all the requests are in the proxy at once."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
            head = (f"POST /v1/chat/completions HTTP/1.1\r\nhost: burst\r\n"
                    f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
                    f"connection: close\r\n\r\n").encode()
            conn.sendall(head + body[:-1])
            barrier.wait(60)
            conn.sendall(body[-1:])
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
        results[i] = int(reply.split(b" ", 2)[1]) if reply else "no reply"
    except Exception as e:  # noqa: BLE001 - any failure counts as one failed request
        results[i] = repr(e)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--size", type=int, default=1_900_000)
    parser.add_argument("--cpus", default="", help="taskset CPU list for the proxy")
    parser.add_argument("--after", default="1,2,3,5", help="seconds after the burst to sample")
    args = parser.parse_args()

    model = Server(("127.0.0.1", 0), LocalModel)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    port = free_port()
    folder = tempfile.mkdtemp(prefix="tarnwick-burst-")
    config = os.path.join(folder, "tarnwick.yaml")
    with open(config, "w") as f:
        f.write(f'server:\n  bind: "127.0.0.1:{port}"\n'
                f'  upstream-url: "http://127.0.0.1:{free_port()}/v1"\n'
                f'llm:\n  endpoint: "http://127.0.0.1:{model.server_address[1]}'
                f'/v1/chat/completions"\n  timeout-secs: 60\nlogging:\n  level: "warn"\n')
    command = (["taskset", "-c", args.cpus] if args.cpus else []) + [
        os.path.abspath(args.binary), "--config", config]
    log = open(os.path.join(folder, "proxy.log"), "wb")
    proxy = subprocess.Popen(command, cwd=folder, stdout=log, stderr=subprocess.STDOUT,
                             env={"PATH": "/usr/bin:/bin"})
    try:
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            with open(os.path.join(folder, "proxy.log")) as f:
                sys.exit("the proxy did not start serving:\n" + f.read())
        time.sleep(1)
        idle = status_kib(proxy.pid, "VmRSS")
        body = request_body(args.size)
        results = [None] * args.requests
        barrier = threading.Barrier(args.requests)
        threads = [threading.Thread(target=one_request, args=(port, body, barrier, results, i))
                   for i in range(args.requests)]
        for t in threads:
            t.start()
        started = time.time()
        for t in threads:
            t.join(120)
        took = time.time() - started
        peak = status_kib(proxy.pid, "VmHWM")
        done = time.time()
        after = []
        for moment in (float(s) for s in args.after.split(",")):
            time.sleep(max(0.0, done + moment - time.time()))
            after.append((moment, status_kib(proxy.pid, "VmRSS")))
        failed = [r for r in results if r != 200]
        total_kib = len(body) * args.requests / 1024
        mib = lambda kib: kib / 1024  # noqa: E731
        print(f"requests {args.requests} x {len(body)} bytes = {mib(total_kib):.1f} MiB, "
              f"{took:.2f} s, failed {len(failed)}{' ' + str(failed[:3]) if failed else ''}")
        print(f"idle RSS {mib(idle):.1f} MiB")
        print(f"peak RSS {mib(peak):.1f} MiB = {peak / total_kib:.2f}x the burst "
              f"(goal < 3x, floor < 4x)")
        for moment, rss in after:
            print(f"RSS {moment:g} s after: {mib(rss):.1f} MiB, idle + {mib(rss - idle):.1f} MiB "
                  f"(goal 16 MB, floor 32 MB)")
        sys.exit(1 if failed else 0)
    finally:
        proxy.kill()
        proxy.wait(10)
        log.close()
        model.shutdown()
        subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    main()
