"""Announces and withdraws Cast-like services for the browser test.

Reads commands from standard input, one a line, and answers "ok" to each:
  add NAME ID FN PORT ADDRESS [TTL]   register NAME._googlecast._tcp.local. (every record
                                 with TTL seconds when given)
  update NAME ID FN PORT ADDRESS
  remove NAME                    unregister it (sends the goodbye)
  quit
"""
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_googlecast._tcp.local."


def info(name, ident, fn, port, address, ttl=None):
    lifetimes = {} if ttl is None else {"host_ttl": int(ttl), "other_ttl": int(ttl)}
    return ServiceInfo(
        TYPE,
        f"{name}.{TYPE}",
        addresses=[socket.inet_aton(address)],
        port=int(port),
        properties={"id": ident, "fn": fn, "md": "Test TV"},
        server=f"{name}.local.",
        **lifetimes,
    )


def main():
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    services = {}
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "add":
            services[words[1]] = info(*words[1:7])
            zc.register_service(services[words[1]], allow_name_change=False)
        elif words[0] == "update":
            services[words[1]] = info(*words[1:6])
            zc.update_service(services[words[1]])
        elif words[0] == "remove":
            zc.unregister_service(services.pop(words[1]))
        elif words[0] == "quit":
            break
        print("ok", flush=True)
    zc.close()


if __name__ == "__main__":
    main()
