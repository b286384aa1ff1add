#!/usr/bin/python3
"""Card emulator for the virtual PC/SC reader (vsmartcard's vpcd driver in pcscd).

Usage (standard library only; run it with /usr/bin/python3):

    vcard.py --personality NAME --control SOCKET [--port 35963] [--card CARD.json] [--inserted]

  --personality NAME  loads personality_NAME.py from this folder: the card's file system and commands.
  --control SOCKET    Unix socket path where the emulator takes control commands (one line each,
                      answered with one line "ok [...]" or "error ...").
  --port PORT         the virtual reader's port: 35963 is "Virtual PCD 00 00", 35964 "Virtual PCD 00 01".
  --card FILE         JSON description of the card, read by the personality (see its module text).
  --inserted          insert the card at start-up.

The core does the reader transport: a TCP client of the reader; each frame is a 2-byte big-endian
length and a body. A 1-byte body is a control from the reader (0 power off, 1 power on, 2 reset,
4 send the ATR); anything longer is a command APDU the card answers. Closing the connection is a
removal, connecting again an insertion. Every power-up and reset calls the personality's reset(),
so the security state (verified PIN, chosen key, current file) starts afresh.

Control commands of the core:
    insert             connect to the reader (the card is in); "ok" once connected
    remove             close the connection (the card is out)
    powered            "ok N": the number of ATRs the reader has fetched since start (a card that
                       was read at least once after insertion has N > 0)
    atr HEX            ATR sent from the next power-up on
    apdus              "ok HEX HEX ...": the command APDUs received since start or the last clear
    clear              forget the command APDUs received so far
    remove-on HEX      when a command starting with these bytes arrives, remove the card instead of
                       answering it (a card pulled out mid-operation); "remove-on" alone switches it off
    quit               end the emulator
Any other command goes to the personality's control(words) and its answer is sent back.

A personality module has create(options) returning an object with: atr (bytes), reset(),
apdu(command: bytes) -> bytes (answer with its status word), control(words: list) -> str.
"""
import argparse
import importlib
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class Emulator:
    def __init__(self, card, port):
        self.card = card
        self.port = port
        self.lock = threading.RLock()
        self.sock = None
        self.reader_thread = None
        self.apdus = []
        self.atr_count = 0
        self.remove_on = None
        self.atr = card.atr

    # ---- reader transport
    def insert(self):
        with self.lock:
            if self.sock is not None:
                return "ok already inserted"
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.settimeout(None)
            self.sock = s
            self.reader_thread = threading.Thread(target=self._serve, args=(s,), daemon=True)
            self.reader_thread.start()
            return "ok"

    def remove(self):
        with self.lock:
            s, self.sock = self.sock, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        return "ok"

    @staticmethod
    def _read_exact(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("reader closed")
            data += chunk
        return data

    def _send(self, s, body):
        s.sendall(struct.pack(">H", len(body)) + body)

    def _serve(self, s):
        try:
            while True:
                (n,) = struct.unpack(">H", self._read_exact(s, 2))
                body = self._read_exact(s, n) if n else b""
                with self.lock:
                    if self.sock is not s:
                        return
                    if len(body) == 1:
                        ctrl = body[0]
                        if ctrl in (1, 2):
                            self.card.reset()
                        elif ctrl == 4:
                            self.atr_count += 1
                            self._send(s, self.atr)
                        continue
                    self.apdus.append(body.hex().upper())
                    if self.remove_on is not None and body.startswith(self.remove_on):
                        self.remove_on = None
                        pulled = True
                    else:
                        pulled = False
                        answer = self.card.apdu(body)
                if pulled:
                    self.remove()
                    return
                self._send(s, answer)
        except (OSError, ConnectionError):
            with self.lock:
                if self.sock is s:
                    self.sock = None
            try:
                s.close()
            except OSError:
                pass

    # ---- control channel
    def command(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        op, args = words[0], words[1:]
        try:
            if op == "insert":
                return self.insert()
            if op == "remove":
                return self.remove()
            if op == "powered":
                with self.lock:
                    return "ok %d" % self.atr_count
            if op == "atr" and len(args) == 1:
                with self.lock:
                    self.atr = bytes.fromhex(args[0])
                return "ok"
            if op == "apdus":
                with self.lock:
                    return ("ok " + " ".join(self.apdus)).rstrip()
            if op == "clear":
                with self.lock:
                    self.apdus = []
                return "ok"
            if op == "remove-on":
                with self.lock:
                    self.remove_on = bytes.fromhex(args[0]) if args else None
                return "ok"
            with self.lock:
                answer = self.card.control(words)
            return answer if answer is not None else "error unknown command " + op
        except Exception as e:  # a bad control line must not end the emulator
            return "error %s: %s" % (type(e).__name__, e)


def serve_control(emulator, path):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    while True:
        conn, _ = server.accept()
        with conn, conn.makefile("rw", newline="\n") as f:
            for line in f:
                line = line.strip()
                if line == "quit":
                    f.write("ok\n")
                    f.flush()
                    emulator.remove()
                    server.close()
                    os.unlink(path)
                    return
                f.write(emulator.command(line) + "\n")
                f.flush()


def main():
    p = argparse.ArgumentParser(description="card emulator for the virtual PC/SC reader")
    p.add_argument("--personality", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--port", type=int, default=35963)
    p.add_argument("--card")
    p.add_argument("--inserted", action="store_true")
    a = p.parse_args()
    options = {}
    if a.card:
        with open(a.card) as f:
            options = json.load(f)
        options.setdefault("_base", os.path.dirname(os.path.abspath(a.card)))
    module = importlib.import_module("personality_" + a.personality)
    emulator = Emulator(module.create(options), a.port)
    if a.inserted:
        emulator.insert()
    serve_control(emulator, a.control)


if __name__ == "__main__":
    main()
