#!/usr/bin/env python3
"""A small host of the ferrylink serve protocol, with the standard library only.

    python3 examples/host_client.py --ferrylink PATH --data-dir DIR
        [--limit N] [--login] [--reconnect] [--qr-file FILE]
        [--wait-for EVENT [--wait-seconds S]] [--follow] [--serve-arg ARG ...]

It starts `ferrylink serve` on DIR and does what a host application does:

- It sends its first requests together (status and the newest N chats, 20
  by default), each with its own id, and pairs the replies with them by id,
  whatever order they come in; it prints them in the order it sent them.
- With --login it sends a `login` request: a helper without a linked device
  starts pairing, and the host shows each QR code (drawn by `qrencode` when
  that program is installed, else as its text; with --qr-file also written
  to FILE) until the helper reports "paired" and the connection comes up.
- It follows the connection's state from the `connection` events (and the
  status reply), printing a "host:" line for every change. With --reconnect
  it brings a stopped helper back where that is possible: after a replaced
  session at once, after a temporary ban once the ban is over, by a `login`
  request; a helper that must be paired again, or is outdated, is left
  stopped.
- It prints every reply and event as it comes ("reply ...", "event ...").
- It waits for an event of type EVENT if asked to (for example "message", at
  most S seconds, 60 by default), or with --follow until it is interrupted
  (SIGINT or SIGTERM); then it shuts the helper down cleanly: a `shutdown`
  request, whose reply comes last, then the end of its input and its exit.

--serve-arg passes an argument on to `ferrylink serve` (say `--idle=5s`).

It exits with 0 when every request was answered "ok", the helper ended with
status 0 and the awaited event came, and with 1 otherwise. The helper's log
records pass through to standard error.

The protocol in brief (docs/protocol.md has all of it): one JSON object per
line in each direction. The host sends requests {"v":1,"type":...,"id":...,
"payload":{...}}; the helper answers each with exactly one "ok" or "error"
line carrying the same id, in the order the requests finish, and writes
events (lines without an id) whenever something happens on WhatsApp. So a
host reads lines on a thread of its own and pairs replies with requests by
their id.
"""

import argparse
import datetime
import json
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

# Safety net for a helper that stops answering; requests are answered far
# sooner (each has a 60-second deadline in the helper).
REPLY_TIMEOUT_SECONDS = 90

# Stopped connections a login brings back, and those it cannot.
RECONNECTABLE = {"stream_replaced", "temporary_ban"}


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def parse_instant(text):
    """An RFC 3339 instant of the helper ("...Z") as an aware datetime."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class Host:
    """A running `ferrylink serve`, the requests in flight and what the
    helper has told about its connection."""

    def __init__(self, args):
        self.args = args
        self.proc = subprocess.Popen(
            [args.ferrylink, "serve", "--data-dir", args.data_dir] + args.serve_arg,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.lines = queue.Queue()
        self.next_id = 1
        self.pending = {}  # id -> request type, for requests not yet answered
        self.replies = {}  # id -> reply line, for requests answered
        self.event_types = set()  # the types of the events seen so far
        self.connection = None  # the last connection state: {"state","reason","retry_at"}
        self.reconnect_at = None  # when to send a login that reconnects
        self.interrupted = False
        self.ok = True
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Lines are UTF-8; each is one whole envelope. None marks the end.
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw.decode("utf-8")))
        self.lines.put(None)

    # ---- requests

    def send(self, type_, payload=None):
        """Sends one request without waiting; returns its id."""
        id_ = str(self.next_id)
        self.next_id += 1
        envelope = {"v": 1, "type": type_, "id": id_}
        if payload is not None:
            envelope["payload"] = payload
        self.pending[id_] = type_
        self.proc.stdin.write((compact(envelope) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        return id_

    def wait_replies(self, ids):
        """Handles what comes until every request of `ids` is answered; prints
        their replies in the order of `ids` and returns them."""
        deadline = time.monotonic() + REPLY_TIMEOUT_SECONDS
        while any(i not in self.replies for i in ids):
            if not self.step(deadline - time.monotonic()):
                if time.monotonic() >= deadline:
                    raise RuntimeError(f"no reply within {REPLY_TIMEOUT_SECONDS}s")
                raise RuntimeError("the helper ended before it answered")
        out = []
        for i in ids:
            line = self.replies.pop(i)
            type_ = self.pending.pop(i)
            print(f"reply {i} to {type_}: {line['type']} {compact(line['payload'])}", flush=True)
            if line["type"] != "ok":
                self.ok = False
            out.append(line)
        return out

    def request(self, type_, payload=None):
        return self.wait_replies([self.send(type_, payload)])[0]

    # ---- what the helper writes

    def step(self, timeout):
        """Handles one line, or none within `timeout` seconds; False at the
        helper's end."""
        try:
            line = self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            return True
        if line is None:
            self.lines.put(None)  # the end stays visible to later calls
            return False
        if "id" in line and line["id"] in self.pending:
            self.replies[line["id"]] = line
            if line["type"] == "ok" and self.pending[line["id"]] == "status":
                self.follow(line["payload"].get("connection"))
        elif "id" in line:
            print(f"host: a reply to no request: {compact(line)}", flush=True)
        else:
            self.event(line)
        return True

    def event(self, line):
        type_, payload = line["type"], line["payload"]
        self.event_types.add(type_)
        print(f"event {type_}: {compact(payload)}", flush=True)
        if type_ == "qr":
            self.show_qr(payload)
        elif type_ == "connection":
            self.follow(payload)
        elif type_ == "history_sync_done":
            print(
                f"host: history synced ({payload['chunks']} chunks; "
                f"{payload['total_chats']} chats, {payload['total_messages']} messages stored)",
                flush=True,
            )
        elif type_ == "error":
            print(f"host: the helper reports {payload['code']}: {payload['message']}", flush=True)

    def show_qr(self, payload):
        code = payload["code"]
        if self.args.qr_file:
            with open(self.args.qr_file, "w", encoding="utf-8") as f:
                f.write(payload.get("svg") or code + "\n")
        drawer = shutil.which("qrencode")
        if drawer:
            drawing = subprocess.run([drawer, "-t", "UTF8", code], capture_output=True, text=True).stdout
            print(drawing, file=sys.stderr, flush=True)
        print(f"host: scan this code in WhatsApp within {payload['expires_in_seconds']}s: {code}", flush=True)

    def follow(self, connection):
        """Takes a connection state from an event or the status reply."""
        if connection is None or connection == self.connection:
            return
        self.connection = connection
        state, reason, retry_at = connection["state"], connection["reason"], connection["retry_at"]
        text = state + (f" ({reason})" if reason else "") + (f", next at {retry_at}" if retry_at else "")
        print(f"host: connection {text}", flush=True)
        self.reconnect_at = None
        if state != "stopped" or not self.args.reconnect:
            return
        if reason in RECONNECTABLE:
            # A ban says when it ends; a replaced session may come back at once.
            when = parse_instant(retry_at) if retry_at else datetime.datetime.now(datetime.timezone.utc)
            self.reconnect_at = when
        elif reason == "not_logged_in":
            print("host: this device must be linked again (--login)", flush=True)
        else:
            print("host: the helper cannot reconnect by itself; see the reason", flush=True)

    # ---- the host's own course

    def run_until(self, done, seconds):
        """Handles what comes, reconnecting when due, until done() holds,
        `seconds` pass (None: no limit), an interrupt comes or the helper
        ends; returns done()."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while not done() and not self.interrupted:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            if self.reconnect_at is not None:
                if datetime.datetime.now(datetime.timezone.utc) >= self.reconnect_at:
                    self.reconnect_at = None
                    print("host: reconnecting by login", flush=True)
                    self.request("login")
                    continue
            wait = 0.2 if deadline is None else min(0.2, deadline - now)
            if not self.step(wait):
                break
        return done()

    def login(self):
        """Links the device if needed; returns once it is online."""
        reply = self.request("login")
        if reply["type"] != "ok":
            return False
        if not reply["payload"]["already_logged_in"]:
            print("host: pairing; scan the code shown", flush=True)
            if not self.run_until(lambda: "paired" in self.event_types or self.pairing_failed(), None):
                return False
            if self.pairing_failed():
                return False
        return self.run_until(lambda: self.is_online(), REPLY_TIMEOUT_SECONDS)

    def pairing_failed(self):
        return "error" in self.event_types and "paired" not in self.event_types

    def is_online(self):
        return self.connection is not None and self.connection["state"] == "online"

    def shutdown(self):
        """Asks the helper to stop, lets it end and returns its exit status."""
        try:
            if self.proc.poll() is None:
                self.ok = self.request("shutdown")["type"] == "ok" and self.ok
        except (RuntimeError, BrokenPipeError) as e:
            print(f"host_client: {e}", file=sys.stderr)
            self.ok = False
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        while (line := self.lines.get(timeout=REPLY_TIMEOUT_SECONDS)) is not None:
            self.event(line)
        status = self.proc.wait(timeout=REPLY_TIMEOUT_SECONDS)
        print(f"helper exited with status {status}", flush=True)
        return status


def main():
    parser = argparse.ArgumentParser(description="Talk to `ferrylink serve` as a host application does.")
    parser.add_argument("--ferrylink", required=True, help="path of the ferrylink program")
    parser.add_argument("--data-dir", required=True, help="the helper's data directory")
    parser.add_argument("--limit", type=int, default=20, help="how many chats to ask for (0: all)")
    parser.add_argument("--login", action="store_true", help="link the device if needed and wait until online")
    parser.add_argument("--reconnect", action="store_true", help="bring a stopped helper back where possible")
    parser.add_argument("--qr-file", help="also write each QR code to this file (SVG when the helper sends one)")
    parser.add_argument("--wait-for", metavar="EVENT", help="wait for an event of this type before shutting down")
    parser.add_argument("--wait-seconds", type=float, default=60, help="how long to wait for that event")
    parser.add_argument("--follow", action="store_true", help="run until interrupted (SIGINT or SIGTERM)")
    parser.add_argument("--serve-arg", action="append", default=[], help="pass this argument on to serve")
    args = parser.parse_args()

    host = Host(args)

    def interrupt(signum, frame):
        host.interrupted = True

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    try:
        if args.login and not host.login():
            print("host_client: not online after login", file=sys.stderr)
            host.ok = False
        # Pipelined: both are in flight at once.
        host.wait_replies([host.send("status"), host.send("list_chats", {"limit": args.limit})])
        if args.wait_for and not host.run_until(lambda: args.wait_for in host.event_types, args.wait_seconds):
            if not host.interrupted:
                print(f"host_client: no {args.wait_for} event within {args.wait_seconds:g}s", file=sys.stderr)
            host.ok = False
        if args.follow:
            host.run_until(lambda: False, None)
    except RuntimeError as e:
        print(f"host_client: {e}", file=sys.stderr)
        host.proc.kill()
        host.ok = False
    status = host.shutdown()
    return 0 if host.ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
