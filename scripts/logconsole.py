#!/usr/bin/python3
"""A terminal log console: receives the engine's log lines (one TCP connection per line,
"{GUID}|text" CR LF in Windows-1252) on a loopback port and prints them by channel.

    logconsole.py PORT [--until TEXT]   ends after the first line that contains TEXT
"""
import socket
import sys

CHANNELS = {
    "{6F922C90-F3BB-4057-9046-87879A929AB8}": "progress",
    "{F3C48660-A251-4997-A37C-8BE9267D9559}": "database",
    "{71B72BC1-E0ED-459E-B374-7D382F9C786C}": "error   ",
    "{902A2E63-EA20-49E5-B627-92668E8E013C}": "protocol",
}


def main():
    port = int(sys.argv[1])
    until = sys.argv[sys.argv.index("--until") + 1] if "--until" in sys.argv else None
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print("log console listening on 127.0.0.1:%d" % port, flush=True)
    while True:
        conn, _ = server.accept()
        data = b""
        with conn:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        for raw in data.decode("cp1252", errors="replace").splitlines():
            guid, sep, text = raw.partition("|")
            name = CHANNELS.get(guid)
            if not sep or name is None:
                continue  # not one of the engine's channels
            print("[%s] %s" % (name, text), flush=True)
            if until and until in text:
                return


if __name__ == "__main__":
    main()
