#!/usr/bin/env python3
"""A small host of the ferrylink serve protocol, with the standard library only.

    python3 examples/host_client.py --ferrylink PATH --data-dir DIR

It starts `ferrylink serve` on DIR, asks for the helper's status and its chat
list, prints every reply and event as it comes, asks the helper to shut down
and waits for it to end. It exits with 0 when every request was answered "ok"
and the helper ended with status 0, and with 1 otherwise. The helper's log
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
                print(f"event {line['type']}: {compact(line['payload'])}", flush=True)
                continue
            # One request at a time here, so the reply is ours; a host that
            # sends several at once looks the id up instead.
            print(f"reply {line['id']} to {type_}: {line['type']} {compact(line['payload'])}", flush=True)
            return line

    def finish(self):
        """Closes the input, prints what is left and returns the exit status."""
        self.proc.stdin.close()
        while (line := self.lines.get(timeout=REPLY_TIMEOUT_SECONDS)) is not None:
            print(f"event {line['type']}: {compact(line['payload'])}", flush=True)
        status = self.proc.wait(timeout=REPLY_TIMEOUT_SECONDS)
        print(f"helper exited with status {status}", flush=True)
        return status


def main():
    parser = argparse.ArgumentParser(description="Talk to `ferrylink serve` as a host application does.")
    parser.add_argument("--ferrylink", required=True, help="path of the ferrylink program")
    parser.add_argument("--data-dir", required=True, help="the helper's data directory")
    args = parser.parse_args()

    helper = Helper(args.ferrylink, args.data_dir)
    ok = True
    try:
        for type_, payload in (("status", None), ("list_chats", {"limit": 20}), ("shutdown", None)):
            ok = helper.request(type_, payload)["type"] == "ok" and ok
    except RuntimeError as e:
        print(f"host_client: {e}", file=sys.stderr)
        helper.proc.kill()
        ok = False
    status = helper.finish()
    return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
