#!/usr/bin/env python3
"""A stand-in for the running application's launcher socket whose page answers at once.

Usage: stand_in_listener.py <socket path>
Reads one request line per connection, answers one JSON line, closes. Runs until killed.
"""
import os
import socketserver
import sys

ANSWER = b'{"roomId":"bench-room","title":"Benchmark track","isPlaying":true}\n'


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.rfile.readline(8193)
        self.wfile.write(ANSWER)


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    path = sys.argv[1]
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Handler) as server:
        print("ready", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
