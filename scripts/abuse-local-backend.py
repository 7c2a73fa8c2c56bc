#!/usr/bin/env python3
"""Load and abuse of pelio-local-backend, run by hand (not part of the tests); prints figures.

Starts the stand-in on free ports in a temporary data folder, then, all at once: 200 concurrent requests on
each service (API, auth, relay upgrade), idle and half-sent connections, a slow sender of headers, clients
that leave in the middle of a body, and one signed-in user opening 50 relay sessions (and 50 connections
on one relay token). Meanwhile another client asks the API every 20 ms (its answer times are the headline
figure), the stand-in's memory is sampled from /proc, and profile writes are made whose values must all
be readable afterwards. Ends with one PASS/FAIL line per figure.

Only the Python standard library; the WebSocket handshake and frames are written by hand.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import random
import re
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

ANON_KEY = "pelio-local-anon-key"


# ---------------------------------------------------------------------------------------------------------
# Plain HTTP over asyncio streams


async def http(port, method, target, body=b"", headers=None, timeout=10.0):
    """One request on a fresh connection; returns (status, headers dict, body bytes)."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    try:
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method in ("POST", "PATCH", "PUT"):
            lines.append(f"Content-Length: {len(body)}")
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        status_line, *header_lines = head[:-4].decode("latin-1").split("\r\n")
        parsed = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            parsed[name.strip().lower()] = value.strip()
        length = parsed.get("content-length")
        rest = await asyncio.wait_for(reader.readexactly(int(length)) if length else reader.read(), timeout)
    finally:
        writer.close()
    return int(status_line.split(" ")[1]), parsed, rest


def pkce_pair():
    verifier = base64.urlsafe_b64encode(os.urandom(48)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


async def sign_in(stand_in, email):
    """The one-time link and PKCE exchange, as the application does it; returns the token response."""
    verifier, challenge = pkce_pair()
    otp = json.dumps({"email": email, "create_user": True, "code_challenge": challenge,
                      "code_challenge_method": "s256"}).encode()
    status, _, body = await http(stand_in.auth_port, "POST",
                                 "/auth/v1/otp?redirect_to=pelio%3A%2F%2Fauth-callback", otp,
                                 {"apikey": ANON_KEY, "Content-Type": "application/json"})
    if status != 200:
        raise RuntimeError(f"otp for {email}: {status} {body[:200]!r}")
    link = None
    with open(stand_in.outbox) as outbox:
        for line in outbox:
            mail = json.loads(line)
            if mail.get("to") == email:
                link = mail["link"]
    parsed = urllib.parse.urlsplit(link)
    status, headers, _ = await http(parsed.port, "GET", parsed.path + "?" + parsed.query)
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(headers.get("location", "")).query).get("code", [""])[0]
    token_body = json.dumps({"auth_code": code, "code_verifier": verifier}).encode()
    status, _, body = await http(stand_in.auth_port, "POST", "/auth/v1/token?grant_type=pkce", token_body,
                                 {"apikey": ANON_KEY, "Content-Type": "application/json"})
    if status != 200:
        raise RuntimeError(f"token for {email}: {status} {body[:200]!r}")
    return json.loads(body)


# ---------------------------------------------------------------------------------------------------------
# WebSocket client (handshake and unmasked server frames)


async def ws_open(stand_in, url, host=None, timeout=10.0):
    parsed = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=stand_in.ca)
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", stand_in.relay_port, ssl=context, server_hostname="127.0.0.1"), timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET {parsed.path}?{parsed.query} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{stand_in.relay_port}'}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")
    writer.write(request.encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    return reader, writer, int(head.split(b" ")[1])


async def ws_next_message(reader, timeout=10.0):
    """The next data frame's payload, or None when the server closed."""
    while True:
        first = await asyncio.wait_for(reader.readexactly(2), timeout)
        opcode, length = first[0] & 0x0F, first[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", await reader.readexactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", await reader.readexactly(8))[0]
        payload = await reader.readexactly(length)
        if opcode == 0x8:
            return None
        if opcode in (0x1, 0x2):
            return payload


def ws_close(writer):
    """A masked close frame with code 1000, then the connection goes."""
    mask = os.urandom(4)
    payload = struct.pack(">H", 1000)
    writer.write(bytes([0x88, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    writer.close()


async def relay_session(stand_in, url, hold, results):
    """Opens one relay session; records whether it was served ("session.created") or refused."""
    try:
        reader, writer, status = await ws_open(stand_in, url)
    except Exception as error:  # noqa: BLE001 - every failure is a figure here
        results.append(f"failed: {type(error).__name__}")
        return
    try:
        if status != 101:
            results.append(f"http {status}")
            return
        message = await ws_next_message(reader)
        if message is None:
            results.append("closed")
        elif b"session.created" in message:
            results.append("served")
            await hold.wait()
        else:
            results.append("refused: " + json.loads(message).get("error", {}).get("code", "?"))
    except Exception as error:  # noqa: BLE001
        results.append(f"failed: {type(error).__name__}")
    finally:
        ws_close(writer)


# ---------------------------------------------------------------------------------------------------------
# The stand-in process


class StandIn:
    def __init__(self, binary, nofile):
        self.dir = tempfile.TemporaryDirectory(prefix="pelio-abuse-")
        self.outbox = os.path.join(self.dir.name, "outbox.jsonl")
        self.ca = os.path.join(self.dir.name, "tls", "ca.pem")

        def limit_files():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.process = subprocess.Popen(
            [binary, "--data-dir", self.dir.name, "--api-port", "0", "--auth-port", "0", "--relay-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=limit_files)
        self.api_port = self.auth_port = self.relay_port = None
        for line in self.process.stdout:
            if m := re.search(r"Backend API:\s+http://127\.0\.0\.1:(\d+)", line):
                self.api_port = int(m.group(1))
            if m := re.search(r"Auth service:\s+http://127\.0\.0\.1:(\d+)", line):
                self.auth_port = int(m.group(1))
            if m := re.search(r"Relay:\s+wss://127\.0\.0\.1:(\d+)", line):
                self.relay_port = int(m.group(1))
            if "outbox" in line or "Cannot start" in line:
                break
        if not (self.api_port and self.auth_port and self.relay_port):
            raise RuntimeError("the stand-in did not start")
        # Keep its console drained (it prints a line per sign-in link and relay session).
        self.lines = []
        asyncio.get_running_loop().run_in_executor(None, lambda: [self.lines.append(l) for l in self.process.stdout])

    def memory_kb(self):
        values = {}
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    values[line.split(":")[0]] = int(line.split()[1])
        return values

    def open_files(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.dir.cleanup()


# ---------------------------------------------------------------------------------------------------------
# The loads


async def probe(stand_in, stop, times, moments, failures):
    """Another client's normal request, every 20 ms on a fresh connection."""
    while not stop.is_set():
        started = time.perf_counter()
        try:
            status, _, _ = await http(stand_in.api_port, "GET", "/api/prompt/template?task=polish", timeout=5)
            if status == 200:
                times.append((time.perf_counter() - started) * 1000)
                moments.append(started)
            else:
                failures.append(f"status {status}")
        except Exception as error:  # noqa: BLE001
            failures.append(type(error).__name__)
        await asyncio.sleep(0.02)


async def sample_memory(stand_in, stop, peak):
    while not stop.is_set():
        memory = stand_in.memory_kb()
        peak["rss"] = max(peak.get("rss", 0), memory.get("VmRSS", 0))
        peak["hwm"] = memory.get("VmHWM", 0)
        peak["files"] = max(peak.get("files", 0), stand_in.open_files())
        await asyncio.sleep(0.1)


async def concurrent_requests(stand_in, token, user_id, phase, with_relay):
    """200 requests at once on each service; returns {service: (answered as expected, total)}."""
    auth = {"Authorization": f"Bearer {token}"}
    polish = json.dumps({"task": "polish", "text": "um hello hello world", "outputLanguage": "english"}).encode()

    async def api():
        status, _, _ = await http(stand_in.api_port, "POST", "/api/text/process", polish,
                                  {**auth, "Content-Type": "application/json"}, timeout=30)
        return status == 200

    async def auth_service():
        status, _, _ = await http(stand_in.auth_port, "GET", f"/rest/v1/profiles?select=*&id=eq.{user_id}", b"",
                                  {**auth, "apikey": ANON_KEY}, timeout=30)
        return status == 200

    async def relay():
        # An upgrade with a token that is not valid: the relay must answer it (101 and an error, or a refusal).
        reader, writer, status = await ws_open(stand_in, "wss://x/ws/asr/qwen?token=not-a-token&t=0", timeout=30)
        try:
            return status in (101, 400, 403) and (status != 101 or await ws_next_message(reader, 30) is not None)
        finally:
            writer.close()

    figures = {}
    services = (("API", api), ("auth", auth_service)) + ((("relay upgrade", relay),) if with_relay else ())
    for name, one in services:
        started = time.perf_counter()
        results = await phase(f"200 concurrent on {name}",
                              asyncio.gather(*(one() for _ in range(200)), return_exceptions=True))
        good = sum(1 for r in results if r is True)
        errors = sorted({type(r).__name__ for r in results if isinstance(r, BaseException)})
        figures[name] = (good, len(results), (time.perf_counter() - started) * 1000, errors)
    return figures


async def idle_and_half_sent(stand_in, count, hold_seconds):
    """`count` connections per HTTP service that send nothing, and as many that send half a head; returns
    how many of each the stand-in closed while they were held, and when."""
    async def one(port, half):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return ("refused", 0.0)
        opened = time.perf_counter()
        if half:
            writer.write(f"POST /api/text/process HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-".encode())
        try:
            await asyncio.wait_for(reader.read(), hold_seconds)
            return ("closed", time.perf_counter() - opened)
        except asyncio.TimeoutError:
            return ("open", hold_seconds)
        except OSError:
            return ("closed", time.perf_counter() - opened)
        finally:
            writer.close()

    tasks = [one(port, half) for port in (stand_in.api_port, stand_in.auth_port) for half in (False, True)
             for _ in range(count)]
    results = await asyncio.gather(*tasks)
    closed = [t for state, t in results if state == "closed"]
    return len(results), len(closed), (max(closed) if closed else 0.0), sum(1 for s, _ in results if s == "refused")


async def slow_header_sender(stand_in):
    """Sends a head one byte every 200 ms; returns (seconds until the stand-in cut it, its answer)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", stand_in.api_port)
    head = f"GET /api/prompt/template?task=polish HTTP/1.1\r\nHost: 127.0.0.1:{stand_in.api_port}\r\n"
    head += "X-Slow: " + "s" * 1000
    started = time.perf_counter()
    answer = asyncio.ensure_future(reader.read(4096))
    try:
        for byte in head.encode():
            if answer.done():
                break
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.wait([answer], timeout=0.2)
    except OSError:
        pass
    elapsed = time.perf_counter() - started
    first_line = answer.result().split(b"\r\n")[0].decode("latin-1") if answer.done() and not answer.exception() else ""
    answer.cancel()
    writer.close()
    return elapsed, first_line


async def leave_mid_body(stand_in, count):
    """Clients that send half a body and reset the connection."""
    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", stand_in.api_port)
        writer.write(f"POST /api/text/process HTTP/1.1\r\nHost: 127.0.0.1:{stand_in.api_port}\r\n"
                     f"Content-Length: 500000\r\n\r\n".encode() + b"x" * 250000)
        await writer.drain()
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()

    results = await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)
    return sum(1 for r in results if r is None)


async def fifty_relay_sessions(stand_in, token, hold_seconds):
    """One user asks for 50 relay sessions and opens them all, then opens one token 50 times."""
    body = json.dumps({"purpose": "classic_asr", "supports": ["qwen-realtime-v1"]}).encode()
    urls = []
    for _ in range(50):
        status, _, answer = await http(stand_in.api_port, "POST", "/api/realtime/session", body,
                                       {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        if status == 200:
            urls.append(json.loads(answer)["url"])
    hold = asyncio.Event()
    separate, shared = [], []
    sessions = [relay_session(stand_in, url, hold, separate) for url in urls]
    tasks = [asyncio.ensure_future(s) for s in sessions]
    await asyncio.sleep(hold_seconds / 2)
    hold.set()
    await asyncio.gather(*tasks)
    await asyncio.sleep(2)

    status, _, answer = await http(stand_in.api_port, "POST", "/api/realtime/session", body,
                                   {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    hold = asyncio.Event()
    one_token = json.loads(answer)["url"] if status == 200 else urls[0]
    tasks = [asyncio.ensure_future(relay_session(stand_in, one_token, hold, shared)) for _ in range(50)]
    await asyncio.sleep(hold_seconds / 2)
    hold.set()
    await asyncio.gather(*tasks)
    return len(urls), separate, shared


async def profile_writes(stand_in, users, rounds, spacing):
    """Each user writes its display name `rounds` times during the load; returns the last value written
    per user and the writes that were not acknowledged."""
    last, unacknowledged = {}, []
    for round_ in range(rounds):
        for user in users:
            value = f"{user['email']} round {round_} {random.randrange(1 << 30)}"
            status, _, _ = await http(
                stand_in.auth_port, "PATCH", f"/rest/v1/profiles?id=eq.{user['id']}",
                json.dumps({"display_name": value}).encode(),
                {"apikey": ANON_KEY, "Authorization": f"Bearer {user['token']}", "Content-Type": "application/json"},
                timeout=30)
            if status in (200, 204):
                last[user["id"]] = value
            else:
                unacknowledged.append(status)
        await asyncio.sleep(spacing)
    return last, unacknowledged


async def read_profiles(stand_in, users):
    found = {}
    for user in users:
        status, _, body = await http(
            stand_in.auth_port, "GET", f"/rest/v1/profiles?select=display_name&id=eq.{user['id']}", b"",
            {"apikey": ANON_KEY, "Authorization": f"Bearer {user['token']}"})
        rows = json.loads(body) if status == 200 else []
        found[user["id"]] = rows[0]["display_name"] if rows else None
    return found


# ---------------------------------------------------------------------------------------------------------


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))] if ordered else float("nan")


async def main(args):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stand_in = StandIn(args.binary, args.nofile)
    lines = []
    verdicts = []

    def figure(ok, text):
        verdicts.append(ok)
        lines.append(f"{'PASS' if ok else 'FAIL'}  {text}")

    try:
        print(f"stand-in pid {stand_in.process.pid}: API {stand_in.api_port}, auth {stand_in.auth_port}, "
              f"relay {stand_in.relay_port}" + (f", open-file limit {args.nofile}" if args.nofile else ""))
        relay_user = await sign_in(stand_in, "relay-user@example.com")
        users = []
        for n in range(args.users):
            session = await sign_in(stand_in, f"writer{n}@example.com")
            users.append({"email": f"writer{n}@example.com", "id": session["user"]["id"],
                          "token": session["access_token"]})
        print(f"signed in {len(users) + 1} users; load starts")

        stop = asyncio.Event()
        times, moments, failures, peak = [], [], [], {}
        phases = []

        async def phase(name, work):
            started = time.perf_counter()
            try:
                return await work
            finally:
                phases.append((name, started, time.perf_counter()))

        background = [asyncio.ensure_future(probe(stand_in, stop, times, moments, failures)),
                      asyncio.ensure_future(sample_memory(stand_in, stop, peak))]
        await asyncio.sleep(0.5)
        baseline = list(times)

        idle = asyncio.ensure_future(phase("idle and half-sent", idle_and_half_sent(stand_in, args.idle // 4, args.hold)))
        slow = asyncio.ensure_future(phase("slow sender", slow_header_sender(stand_in)))
        writes = asyncio.ensure_future(phase("profile writes", profile_writes(stand_in, users, 5, args.hold / 6)))
        await asyncio.sleep(0.5)
        bursts = await concurrent_requests(stand_in, relay_user["access_token"], relay_user["user"]["id"], phase,
                                           not args.without_relay)
        left = await phase("leaving mid-body", leave_mid_body(stand_in, 100))
        relays = None
        if not args.without_relay:
            relays = await phase("50 relay sessions", fifty_relay_sessions(stand_in, relay_user["access_token"], 6))
        last_written, unacknowledged = await writes
        slow_seconds, slow_answer = await slow
        idle_total, idle_closed, idle_last_close, idle_refused = await idle
        stop.set()
        await asyncio.gather(*background)
        found = await read_profiles(stand_in, users)

        under_load = times[len(baseline):]
        p50, p95, worst = percentile(under_load, 0.5), percentile(under_load, 0.95), max(under_load, default=0)
        figure(not failures and worst <= 50,
               f"another client's request under load: {len(under_load)} answered, {len(failures)} failed"
               f"{' (' + ', '.join(sorted(set(failures))) + ')' if failures else ''}; "
               f"p50 {p50:.1f} ms, p95 {p95:.1f} ms, max {worst:.1f} ms (limit 50 ms)")
        figure(peak.get("rss", 0) < 300 * 1024 and peak.get("hwm", 0) < 300 * 1024,
               f"memory: VmRSS max {peak.get('rss', 0) / 1024:.0f} MB, VmHWM {peak.get('hwm', 0) / 1024:.0f} MB "
               f"(limit 300 MB); open files max {peak.get('files', 0)}")
        for name, (good, total, ms, errors) in bursts.items():
            figure(good == total, f"200 concurrent on {name}: {good}/{total} answered as expected in {ms:.0f} ms"
                                  + (f" (others: {', '.join(errors)})" if errors else ""))
        figure(idle_closed == idle_total or args.hold < 16,
               f"{idle_total} idle and half-sent connections: {idle_closed} closed by the stand-in within "
               f"{args.hold:.0f} s (last after {idle_last_close:.1f} s), {idle_refused} not accepted")
        # Cut by its header deadline (answered 408), or earlier when its place was needed (closed unanswered).
        figure(slow_seconds <= 15 and (slow_answer.startswith("HTTP/1.1 408") or slow_seconds < 10),
               f"slow sender of headers (a byte per 200 ms): cut after {slow_seconds:.1f} s with "
               f"\"{slow_answer or 'no answer (its place was given to a newer connection)'}\"")
        figure(left == 100, f"clients leaving mid-body: {left}/100 sent half a body and reset the connection")
        if relays:
            asked, separate, shared = relays
            counts = {k: separate.count(k) for k in sorted(set(separate))}
            figure(asked == 50 and separate.count("served") <= 4,
                   f"one user, 50 relay sessions: {asked} session URLs, outcomes {counts}")
            counts = {k: shared.count(k) for k in sorted(set(shared))}
            figure(shared.count("served") <= 1, f"50 connections on one relay token: outcomes {counts}")
        lost = [uid for uid, value in last_written.items() if found.get(uid) != value]
        figure(not lost and not unacknowledged and len(last_written) == len(users),
               f"profile writes during the load: {5 * len(users)} made, {len(unacknowledged)} not acknowledged, "
               f"{len(users) - len(lost)}/{len(users)} users read back with their last value")
        if baseline:
            lines.append(f"      (before the load: p50 {percentile(baseline, 0.5):.1f} ms over {len(baseline)} requests)")
        for name, start, end in phases:
            during = [ms for ms, at in zip(times, moments) if start <= at <= end]
            if during:
                lines.append(f"      during {name}: {len(during)} answers, p95 {percentile(during, 0.95):.1f} ms, "
                             f"max {max(during):.1f} ms")
        slowest = sorted(zip(times, moments))[-3:]
        for ms, at in reversed(slowest):
            during = [name for name, start, end in phases if start <= at <= end]
            lines.append(f"      slow answer: {ms:.1f} ms during {', '.join(during) or 'no named load'}")
    finally:
        stand_in.stop()
    print("\n".join(lines))
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the pelio-local-backend program")
    parser.add_argument("--nofile", type=int, default=0,
                        help="open-file limit (soft and hard) for the stand-in, e.g. 256; default: its own")
    parser.add_argument("--idle", type=int, default=300, help="idle plus half-sent connections (default 300)")
    parser.add_argument("--users", type=int, default=20, help="users writing their profiles (default 20)")
    parser.add_argument("--without-relay", action="store_true",
                        help="leave the relay out (its upgrades and sessions), to see the HTTP services alone")
    parser.add_argument("--hold", type=float, default=20.0,
                        help="seconds the idle and half-sent connections are held open (default 20)")
    sys.exit(asyncio.run(main(parser.parse_args())))
