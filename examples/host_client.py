#!/usr/bin/env python3
"""A small host of the ferrylink serve protocol, with the standard library only.

    python3 examples/host_client.py --ferrylink PATH --data-dir DIR
        [--limit N] [--wait-for EVENT [--wait-seconds S]]

It starts `ferrylink serve` on DIR, asks for the helper's status and its chat
list (the newest N chats, 20 by default), prints every reply and event as it
comes, waits for an event of type EVENT if asked to (for example "message",
at most S seconds, 60 by default), asks the helper to shut down and waits for
it to end. It exits with 0 when every request was answered "ok"
and the helper ended with status 0 (and the awaited event came), and with 1
otherwise. The helper's log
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
import json
import queue
import subprocess
import sys
import threading
import time

# Safety net for a helper that stops answering; requests are answered far
# sooner (each has a 60-second deadline in the helper).
REPLY_TIMEOUT_SECONDS = 90


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Helper:
    """A running `ferrylink serve` and the lines it writes."""

    def __init__(self, ferrylink, data_dir):
        self.proc = subprocess.Popen(
            [ferrylink, "serve", "--data-dir", data_dir],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.lines = queue.Queue()
        self.event_types = set()  # the types of the events printed so far
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Lines are UTF-8; each is one whole envelope. None marks the end.
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw.decode("utf-8")))
        self.lines.put(None)

    def request(self, type_, payload=None):
        """Sends one request and returns its reply, printing events meanwhile."""
        id_ = str(self.next_id)
        self.next_id += 1
        envelope = {"v": 1, "type": type_, "id": id_}
        if payload is not None:
            envelope["payload"] = payload
        self.proc.stdin.write((compact(envelope) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        while True:
            try:
                line = self.lines.get(timeout=REPLY_TIMEOUT_SECONDS)
            except queue.Empty:
                raise RuntimeError(f"no reply to {type_} within {REPLY_TIMEOUT_SECONDS}s")
            if line is None:
                raise RuntimeError(f"the helper ended before it answered {type_}")
            if "id" not in line:
                self._event(line)
                continue
            # One request at a time here, so the reply is ours; a host that
            # sends several at once looks the id up instead.
            print(f"reply {line['id']} to {type_}: {line['type']} {compact(line['payload'])}", flush=True)
            return line

    def _event(self, line):
        self.event_types.add(line["type"])
        print(f"event {line['type']}: {compact(line['payload'])}", flush=True)

    def wait_event(self, type_, timeout):
        """Returns once an event of type_ has come, also before this call,
        printing events meanwhile; False when none came in time."""
        deadline = time.monotonic() + timeout
        while type_ not in self.event_types and (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                return False
            self._event(line)
        return type_ in self.event_types

    def finish(self):
        """Closes the input, prints what is left and returns the exit status."""
        self.proc.stdin.close()
        while (line := self.lines.get(timeout=REPLY_TIMEOUT_SECONDS)) is not None:
            self._event(line)
        status = self.proc.wait(timeout=REPLY_TIMEOUT_SECONDS)
        print(f"helper exited with status {status}", flush=True)
        return status


def main():
    parser = argparse.ArgumentParser(description="Talk to `ferrylink serve` as a host application does.")
    parser.add_argument("--ferrylink", required=True, help="path of the ferrylink program")
    parser.add_argument("--data-dir", required=True, help="the helper's data directory")
    parser.add_argument("--limit", type=int, default=20, help="how many chats to ask for (0: all)")
    parser.add_argument("--wait-for", metavar="EVENT", help="wait for an event of this type before shutting down")
    parser.add_argument("--wait-seconds", type=float, default=60, help="how long to wait for that event")
    args = parser.parse_args()

    helper = Helper(args.ferrylink, args.data_dir)
    ok = True
    try:
        for type_, payload in (("status", None), ("list_chats", {"limit": args.limit})):
            ok = helper.request(type_, payload)["type"] == "ok" and ok
        if args.wait_for and not helper.wait_event(args.wait_for, args.wait_seconds):
            print(f"host_client: no {args.wait_for} event within {args.wait_seconds:g}s", file=sys.stderr)
            ok = False
        ok = helper.request("shutdown")["type"] == "ok" and ok
    except RuntimeError as e:
        print(f"host_client: {e}", file=sys.stderr)
        helper.proc.kill()
        ok = False
    status = helper.finish()
    return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
