#!/usr/bin/env python3
"""Event delivery under load, black-box: two sending daemons (two peers with
their own device ids, side a of a namespace pair, on different ports) send
many small files at once to one receiving daemon (side b). A subscriber of
the receiver's /events that reads nothing while the load runs (a tiny
receive buffer, so the daemon's writes to it stall at once) must still get
every "file_completed" and every "session_completed" afterwards, in order,
while its progress events were dropped; and the state snapshot lists the
receive sessions with their end state.

Usage: event_load.py DROVEL_DAEMON NETNS_PAIR [FILES_PER_SESSION SESSIONS_PER_PEER]
Needs root (exit 77 without).
"""
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import StalledReader, check  # noqa: E402


def make_tree(root, name, files):
    d = os.path.join(root, name)
    os.makedirs(d)
    for i in range(files):
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(64 + i % 200))
    return d


def run(binary, script, per_session="200", sessions_per_peer="10"):
    per_session, sessions_per_peer = int(per_session), int(sessions_per_peer)
    with nsapi.Testbed(script, "drvevl", "drovel-evload-", log_lines=30) as bed:
        root = bed.root
        fast = {"DROVEL_TLS_ENABLE": "0", "DROVEL_MDNS_DISABLED": "1"}
        s1 = bed.daemon("a", binary, "Sender1", fast)
        s2 = bed.daemon("a", binary, "Sender2",
                        dict(fast, DROVEL_TRANSFER_PORT="53417", DROVEL_DISCOVERY_PORT="53418"))
        rx = bed.daemon("b", binary, "Receiver", fast)
        if not check(s1.wait_ready() and rx.wait_ready(), "daemons start"):
            return
        if not check(s2.wait_ready(), "second sender starts on its own ports"):
            return
        watch = bed.events(rx)
        stalled = StalledReader(rx)
        bed.streams.append(stalled)

        total_sessions = 2 * sessions_per_peer
        total_files = total_sessions * per_session
        src = os.path.join(root, "src")
        os.makedirs(src)
        sent = []
        for k in range(sessions_per_peer):
            for n, sender in enumerate((s1, s2)):
                d = make_tree(src, "p%d-s%02d" % (n, k), per_session)
                status, r = sender.post("/tasks/send-local", {"target": "%s:53317" % rx.ip, "paths": [d]})
                check(status == 200 and r.get("sessionId"), "send %s accepted" % os.path.basename(d))
                sent.append(r.get("sessionId", ""))

        # The receiver's end of every session, seen by the client that reads;
        # once the senders have ended every session, a few seconds more.
        deadline = time.time() + 120
        done = set()
        next_poll = 0
        while time.time() < deadline and len(done) < total_sessions:
            with watch.cond:
                for e in watch.events:
                    if e.get("direction") == "receive" and e["type"] in ("session_completed", "session_failed"):
                        done.add(e["sessionId"])
                if len(done) < total_sessions and not watch.closed:
                    watch.cond.wait(0.5)
            if time.time() >= next_poll and len(done) < total_sessions:
                next_poll = time.time() + 1
                states = {}
                for sender in (s1, s2):
                    status, listed = sender.get("/sessions")
                    for x in (listed if status == 200 and isinstance(listed, list) else []):
                        states[x.get("sessionId")] = x.get("state")
                if all(states.get(sid) in ("completed", "failed", "cancelled") for sid in sent):
                    deadline = min(deadline, time.time() + 30)
        check(len(done) == total_sessions, "the receiver ended %d of %d sessions" % (len(done), total_sessions))

        # Whole lines only: the last one may still be on its way.
        stalled.drain(lambda d: sum(1 for line in bytes(d).split(b"\n")[:-1] if b'"session_completed"' in line)
                      >= total_sessions, 60)
        evs = stalled.events()
        completed = [e for e in evs if e["type"] == "session_completed"]
        files_done = [e for e in evs if e["type"] == "file_completed"]
        progress = [e for e in evs if e["type"] in ("session_progress", "file_progress", "file_started")]
        seen_progress = [e for e in watch.events if e["type"] in ("session_progress", "file_progress", "file_started")]
        print("   stalled client: %d session_completed, %d file_completed, %d progress (reading client: %d)"
              % (len(completed), len(files_done), len(progress), len(seen_progress)), flush=True)
        check(len(completed) == total_sessions,
              "stalled client got every session_completed (%d of %d)" % (len(completed), total_sessions))
        check(len(files_done) == total_files,
              "stalled client got every file_completed (%d of %d)" % (len(files_done), total_files))
        check(len(progress) < len(seen_progress), "stalled client's progress events were dropped")
        # Per session: files in the order they were received, then the end.
        order_ok = True
        for sid in done:
            mine = [e for e in evs if e.get("sessionId") == sid and e["type"] in ("file_completed", "session_completed")]
            order_ok = order_ok and bool(mine) and mine[-1]["type"] == "session_completed" and \
                len(mine) == per_session + 1
        check(order_ok, "each session's file_completed events come before its session_completed")

        # A client that comes later learns from the snapshot how they ended.
        late = bed.events(rx)
        deadline = time.time() + 60
        while time.time() < deadline and not late.snapshots:
            time.sleep(0.05)
        snap = late.snapshots[0] if late.snapshots else {}
        listed = {s["sessionId"]: s for s in snap.get("sessions") or []}
        check(all(listed.get(sid, {}).get("state") == "completed" for sid in done),
              "the snapshot lists the %d receive sessions as completed" % len(done))
        one = listed.get(next(iter(done), ""), {})
        check(one.get("remoteIp") == s1.ip and one.get("remoteDeviceId") and one.get("createdAt"),
              "a listed receive session carries the peer and its times: %r" % one)


if __name__ == "__main__":
    nsapi.main(run)
