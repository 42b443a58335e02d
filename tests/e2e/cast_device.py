"""A Cast receiver on the local network for the end-to-end tests: announced over multicast DNS
(python3-zeroconf) and answering on TLS with a self-signed certificate. It launches the Orvo
receiver application on request and prints one line per message it reads:
  READY                      once announced
  MSG <namespace> <payload>  for every message from the sender
  CLOSED                     when the sender's connection ends

usage: cast_device.py DIRECTORY ADDRESS ID NAME SESSION_ID
"""
import json
import socket
import ssl
import struct
import subprocess
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

RECEIVER = "urn:x-cast:com.google.cast.receiver"
CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
APP_ID = "7C3E90B1"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode(source, destination, namespace, payload):
    def text(field, value):
        data = value.encode()
        return bytes([field << 3 | 2]) + varint(len(data)) + data
    message = (b"\x08\x00" + text(2, source) + text(3, destination) + text(4, namespace) +
               b"\x28\x00" + text(6, payload))
    return struct.pack(">I", len(message)) + message


def read_varint(message, pos):
    value, shift = 0, 0
    while True:
        b = message[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def decode(message):
    fields, pos = {}, 0
    while pos < len(message):
        key, pos = read_varint(message, pos)
        if key & 7 == 0:
            _, pos = read_varint(message, pos)
            continue
        length, pos = read_varint(message, pos)
        fields[key >> 3] = message[pos:pos + length].decode()
        pos += length
    return fields


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, session_id):
    out = sys.stdout
    try:
        while True:
            head = read_exactly(conn, 4)
            if head is None:
                break
            body = read_exactly(conn, struct.unpack(">I", head)[0])
            if body is None:
                break
            m = decode(body)
            namespace, payload = m.get(4, ""), m.get(6, "")
            print(f"MSG {namespace} {payload}", file=out, flush=True)
            try:
                kind = json.loads(payload).get("type")
            except (ValueError, AttributeError):
                kind = None
            if namespace == RECEIVER and kind == "LAUNCH":
                status = {"type": "RECEIVER_STATUS", "requestId": 1, "status": {"applications": [
                    {"appId": APP_ID, "sessionId": session_id, "transportId": "t-1"}]}}
                conn.sendall(encode("receiver-0", "sender-orvo", RECEIVER, json.dumps(status)))
    except (OSError, ssl.SSLError):
        pass
    print("CLOSED", file=out, flush=True)
    conn.close()


def main():
    directory, address, ident, name, session_id = sys.argv[1:6]
    key, cert = f"{directory}/receiver.key", f"{directory}/receiver.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=receiver",
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server((address, 0))
    port = listener.getsockname()[1]

    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    zc.register_service(ServiceInfo(
        "_googlecast._tcp.local.", f"{ident}._googlecast._tcp.local.",
        addresses=[socket.inet_aton(address)], port=port,
        properties={"id": ident, "fn": name, "md": "Stand-in TV"}, server=f"{ident}.local."))
    print("READY", flush=True)
    try:
        while True:
            raw, _ = listener.accept()
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn, session_id), daemon=True).start()
    finally:
        zc.close()


if __name__ == "__main__":
    main()
