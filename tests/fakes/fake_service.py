#!/usr/bin/python3
"""A stand-in for the Orvo service: HTTPS with a certificate from a test CA.

It is reached either directly (TLS on the listening port) or as an HTTP proxy target: a
client sends "CONNECT <host>:443", gets 200 and then speaks TLS on the tunnel, so an
application built for https://service.orvo.test can be pointed at it with HTTPS_PROXY.

    fake_service.py --dir DIR [--listen 127.0.0.1:0] [--hostname NAME ...] [--log FILE]
                    [--die-with-parent]

DIR receives ca.pem (trust it with SSL_CERT_FILE=DIR/ca.pem), ca.key, server.pem and
server.key, made with the openssl command on first use. When ready, the script prints
"PORT <n>" on a line of its own and flushes standard output.

Every request is appended to the log (JSON lines): connect host, method, path, headers as
[name, value] pairs in the order received, body length.

Routes (any prefix before the last segment works the same; the API lives under /api/):
  .../echo                 200, JSON: the logged record of this request
  .../cookies              two set-cookie answers with Secure, and one that is not ASCII
  .../redirect             302 to https://elsewhere.orvo.test/login?next=%2Fapi
  .../gzip                 a gzip body with content-encoding: gzip
  .../download?size=N[&chunked=1][&id=X]
                           N bytes of a fixed pattern, length-delimited or chunked;
                           progress is kept under id X
  .../progress?id=X        JSON {"sent": bytes written so far by download X}
  .../upload[?hold=X]      reads the whole body (after release X when hold is given), JSON
                           {"bodyLength": n, "sha256": hex}
  .../release?id=X         lets upload X start reading
  .../status?code=N        an empty answer with that status
  .../hang?id=X            never answered: waits (at most 60 s) for the client to close the
                           connection
  .../hung?id=X            JSON {"started": bool, "closed": bool} for hang X
  .../<id>/<name>.jpg|.webp  a PNG thumbnail: 120 x 90 when the id starts with "small", a
                           404 when it starts with "gone", else 320 x 180
  .../frame.html           a page that tells its parent what the page-side hook there saw
Anything else is answered like echo.
Plain "GET /connections" on the listening port (no proxy tunnel, no TLS) answers JSON
{"accepted": n, "open": m, "tunnels": t}: HTTPS connections to the service so far and open
now (it is not one of them itself), and proxy tunnels opened so far.
CONNECT to a host that starts with "silent." is accepted, but the TLS handshake on the
tunnel is never answered.

With --updates DIR, paths under /desktop/ serve update files from DIR by their last
segment (latest.json, packages): 404 when the file is missing; while DIR/stall exists the
request is read and never answered. Query options for a file:
  chunked=1     no content-length, chunked framing
  hold=X        after the first 64 KiB, wait for .../release?id=X before the rest
  pace=MS       sleep MS milliseconds after each 64 KiB piece
  cut=N         announce the whole length but send only N bytes, then close
  stall_after=N announce the whole length, send N bytes, then nothing until the client
                closes the connection (at most 180 s)
  endless=1     chunked, the file over and over without end, until the client closes
  redirect=URL  302 to URL instead of the file
  redirects=N   302 to the same path with N-1, the file itself at 0
"""

import argparse
import gzip
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import urllib.parse
import zlib

PATTERN = bytes(range(256)) * 256  # 64 KiB


def make_certificates(directory, hostnames):
    os.makedirs(directory, exist_ok=True)
    ca_pem = os.path.join(directory, "ca.pem")
    ca_key = os.path.join(directory, "ca.key")
    srv_pem = os.path.join(directory, "server.pem")
    srv_key = os.path.join(directory, "server.key")
    if all(os.path.exists(p) for p in (ca_pem, ca_key, srv_pem, srv_key)):
        return srv_pem, srv_key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "3650",
        "-subj", "/CN=Orvo Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(directory, "server.csr")
    run("req", *ec, "-keyout", srv_key, "-out", csr, "-subj", "/CN=" + hostnames[0])
    ext = os.path.join(directory, "server.ext")
    names = ["DNS:" + h for h in hostnames] + ["DNS:localhost", "IP:127.0.0.1"]
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(names) + "\n")
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", srv_pem, "-days", "3650", "-extfile", ext)
    return srv_pem, srv_key


class Service:
    def __init__(self, args):
        cert, key = make_certificates(args.dir, args.hostname)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.log_path = args.log
        self.updates_dir = args.updates
        self.log_lock = threading.Lock()
        self.progress = {}
        self.releases = {}
        self.hangs = {}
        self.accepted = 0
        self.open = 0
        self.tunnels = 0
        self.state_lock = threading.Lock()
        host, port = args.listen.rsplit(":", 1)
        self.sock = socket.create_server((host, int(port)), backlog=128)

    def connection_counts(self):
        with self.state_lock:
            body = json.dumps({"accepted": self.accepted, "open": self.open,
                               "tunnels": self.tunnels}).encode()
        return b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n" \
            b"content-length: %d\r\n\r\n" % len(body) + body

    def release_event(self, key):
        with self.state_lock:
            return self.releases.setdefault(key, threading.Event())

    def record(self, entry):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve_forever(self):
        print("PORT", self.sock.getsockname()[1], flush=True)
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn):
        try:
            first = conn.recv(1, socket.MSG_PEEK)
            connect_host = None
            if first == b"\x16":
                stream = self.tls.wrap_socket(conn, server_side=True)
            else:
                head = read_head(conn)
                if head is None:
                    return conn.close()
                request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
                parts = request_line.split(" ")
                if parts[:2] == ["GET", "/connections"]:
                    return conn.sendall(self.connection_counts())
                if len(parts) != 3 or parts[0] != "CONNECT":
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n")
                    return conn.close()
                connect_host = parts[1]
                with self.state_lock:
                    self.tunnels += 1
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if connect_host.startswith("silent."):
                    # Accept the tunnel, never answer the handshake; hold until the peer goes.
                    while conn.recv(65536):
                        pass
                    return conn.close()
                stream = self.tls.wrap_socket(conn, server_side=True)
            with self.state_lock:
                self.accepted += 1
                self.open += 1
            try:
                HttpConnection(self, stream, connect_host).run()
            finally:
                with self.state_lock:
                    self.open -= 1
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def solid_png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = (b"\0" + b"\x80\x40\xc0" * width) * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# A frame of another origin, holding the controls a page script might look for; it reports
# to its parent which commands the page-side hook in it was asked for.
FRAME_PAGE = (b"<!doctype html><main><div id=track></div><div id=empty></div>"
              b"<button id=playback data-command=next></button></main><script>"
              b"setTimeout(function () { var h = window.__bridgeTest; parent.postMessage("
              b"{origin: location.origin, calls: h ? h.names() : null}, '*'); }, 200);"
              b"</script>")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data


class HttpConnection:
    """HTTP/1.1 with keep-alive on one TLS stream."""

    def __init__(self, service, stream, connect_host):
        self.service = service
        self.stream = stream
        self.rfile = stream.makefile("rb")
        self.connect_host = connect_host

    def run(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            method, target, _version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
            headers = []
            while True:
                h = self.rfile.readline(65537)
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers.append([name, value.strip()])
            if not self.handle(method, target, headers):
                return

    def header(self, headers, name):
        for n, v in headers:
            if n.lower() == name:
                return v
        return None

    def body_pieces(self, headers):
        te = self.header(headers, "transfer-encoding")
        if te and "chunked" in te.lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                yield from self.exactly(size)
                self.rfile.readline()
        else:
            yield from self.exactly(int(self.header(headers, "content-length") or 0))

    def exactly(self, size):
        """The next `size` bytes of the request, in pieces of at most 64 KiB."""
        left = size
        while left:
            piece = self.rfile.read(min(left, 65536))
            if not piece:
                raise ValueError("body cut short")
            left -= len(piece)
            yield piece

    def send(self, status, headers, body=b"", chunked=False):
        out = ["HTTP/1.1 %d %s\r\n" % (status, "Answer")]
        for n, v in headers:
            out.append("%s: %s\r\n" % (n, v))
        if not chunked:
            out.append("content-length: %d\r\n" % len(body))
        out.append("\r\n")
        if self.method == "HEAD" or status in (204, 304):
            body = b""
        self.stream.sendall("".join(out).encode("latin-1") + body)

    def handle(self, method, target, headers):
        self.method = method
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        route = url.path.rstrip("/").rsplit("/", 1)[-1]
        hold = query.get("hold") if route == "upload" else None
        if hold:
            self.service.release_event(hold).wait(60)
        digest = hashlib.sha256()
        length = 0
        for piece in self.body_pieces(headers):
            length += len(piece)
            digest.update(piece)
        entry = {"connectHost": self.connect_host, "method": method, "target": target,
                 "headers": headers, "bodyLength": length}
        self.service.record(entry)
        json_type = [["content-type", "application/json"]]

        if self.service.updates_dir and url.path.startswith("/desktop/"):
            return self.update_file(route, query)
        if route == "cookies":
            raw = ("HTTP/1.1 200 OK\r\n"
                   "set-cookie: a=1; Path=/; Secure; HttpOnly\r\n"
                   "content-type: text/plain\r\n"
                   "set-cookie: sid=x;secure\r\n").encode() + \
                b"set-cookie: bad=\xff\xfe; Secure\r\ncontent-length: 2\r\n\r\nok"
            self.stream.sendall(raw)
        elif route == "redirect":
            self.send(302, [["location", "https://elsewhere.orvo.test/login?next=%2Fapi"]])
        elif route == "gzip":
            body = gzip.compress(b"compressed answer " * 64)
            self.send(200, [["content-type", "text/plain"], ["content-encoding", "gzip"]], body)
        elif route == "download":
            self.download(int(query.get("size", "0")), query.get("chunked") == "1",
                          query.get("id"))
        elif route == "progress":
            with self.service.state_lock:
                sent = self.service.progress.get(query.get("id"), 0)
            self.send(200, json_type, json.dumps({"sent": sent}).encode())
        elif route == "upload":
            self.send(200, json_type, json.dumps(
                {"bodyLength": length, "sha256": digest.hexdigest()}).encode())
        elif route == "release":
            self.service.release_event(query.get("id")).set()
            self.send(200, json_type, b"{}")
        elif route == "status":
            self.send(int(query.get("code", "200")), [])
        elif route == "hang":
            return self.hang(query.get("id"))
        elif route == "hung":
            with self.service.state_lock:
                state = dict(self.service.hangs.get(query.get("id"), {}))
            self.send(200, json_type, json.dumps(
                {"started": bool(state), "closed": state.get("closed", False)}).encode())
        elif route.endswith((".jpg", ".webp")):
            video = url.path.rstrip("/").rsplit("/", 2)[-2]
            if video.startswith("gone"):
                self.send(404, [])
            else:
                size = (120, 90) if video.startswith("small") else (320, 180)
                self.send(200, [["content-type", "image/png"]], solid_png(*size))
        elif route == "frame.html":
            self.send(200, [["content-type", "text/html"]], FRAME_PAGE)
        else:
            self.send(200, json_type, json.dumps(entry).encode())
        return True

    def hang(self, key):
        with self.service.state_lock:
            self.service.hangs[key] = {"closed": False}
        self.stream.settimeout(60)
        try:
            closed = not self.stream.recv(1)
        except socket.timeout:
            closed = False
        except (OSError, ssl.SSLError):
            closed = True
        with self.service.state_lock:
            self.service.hangs[key]["closed"] = closed
        return False

    def update_file(self, name, query):
        """Update manifests and packages from the --updates directory."""
        base = self.service.updates_dir
        if os.path.exists(os.path.join(base, "stall")):
            while os.path.exists(os.path.join(base, "stall")):
                threading.Event().wait(0.1)
            return False
        if "redirect" in query:
            self.send(302, [["location", query["redirect"]]])
            return True
        if int(query.get("redirects", "0")) > 0:
            rest = dict(query, redirects=str(int(query["redirects"]) - 1))
            self.send(302, [["location", "/desktop/" + name + "?" + urllib.parse.urlencode(rest)]])
            return True
        path = os.path.join(base, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send(404, [])
            return True
        endless = query.get("endless") == "1"
        chunked = query.get("chunked") == "1" or endless
        head = ["HTTP/1.1 200 OK", "content-type: application/octet-stream"]
        head.append("transfer-encoding: chunked" if chunked else "content-length: %d" % len(data))
        self.stream.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        if self.method == "HEAD":
            return True
        if endless:
            piece = data or PATTERN
            frame = b"%x\r\n" % len(piece) + piece + b"\r\n"
            try:
                while True:
                    self.stream.sendall(frame)
            except (OSError, ssl.SSLError):
                return False
        limit = int(query.get("cut", query.get("stall_after", len(data))))
        pace = int(query.get("pace", "0")) / 1000.0
        sent = 0
        while sent < limit:
            piece = data[sent:min(sent + 65536, limit)]
            self.stream.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
            sent += len(piece)
            if sent == len(piece) and query.get("hold"):
                self.service.release_event(query["hold"]).wait(120)
            if pace:
                threading.Event().wait(pace)
        if "stall_after" in query:
            self.stream.settimeout(180)
            try:
                self.stream.recv(1)
            except (OSError, ssl.SSLError):
                pass
            return False
        if limit < len(data):
            return False
        if chunked:
            self.stream.sendall(b"0\r\n\r\n")
        return True

    def download(self, size, chunked, key):
        head = ["HTTP/1.1 200 OK", "content-type: application/octet-stream"]
        head.append("transfer-encoding: chunked" if chunked else "content-length: %d" % size)
        self.stream.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        if self.method == "HEAD":
            return
        sent = 0
        while sent < size:
            piece = PATTERN[: min(len(PATTERN), size - sent)]
            if chunked:
                self.stream.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.stream.sendall(piece)
            sent += len(piece)
            if key:
                with self.service.state_lock:
                    self.service.progress[key] = sent
        if chunked:
            self.stream.sendall(b"0\r\n\r\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--dir", required=True, help="directory for the test CA and certificate")
    parser.add_argument("--listen", default="127.0.0.1:0", help="address:port to listen on")
    parser.add_argument("--hostname", action="append",
                        help="name the certificate is for (repeatable; default "
                             "service.orvo.test and *.orvo.test)")
    parser.add_argument("--log", help="JSON-lines file every request is appended to")
    parser.add_argument("--updates", help="directory of update manifests and packages")
    parser.add_argument("--die-with-parent", action="store_true",
                        help="end when the process that started this one ends")
    args = parser.parse_args()
    if args.die_with_parent:
        import ctypes
        import signal
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if not args.hostname:
        args.hostname = ["service.orvo.test", "*.orvo.test"]
    try:
        Service(args).serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
