#!/usr/bin/env python3
"""A stand-in for the account service, for tests only.

Serves the service's JSON operations over plain HTTP on 127.0.0.1 and keeps every record in
memory. Once it listens it prints one line "PORT <number>" on standard output; it ends when its
standard input reaches its end (the test that started it has finished or died) or on
POST /__control/shutdown.

Layout, so that later operations slot in beside the others:
  Store          the service's records (accounts, tokens, devices, grants, pair requests, relay
                 tokens) and the rules that act on them;
  ServiceError   a refusal, sent as {"error": {"message": ...}} with its status;
  Controls       what tests change or read: settings, forced replies, the request log;
  ROUTES         (method, path pattern, handler, needs a bearer token) for the service's operations;
  CONTROL_ROUTES the test controls under /__control/.

Test controls (all JSON):
  POST /__control/reset                 forget every record, setting, forced reply and log entry
  POST /__control/config {...}          change settings (see Controls.DEFAULTS); answers them all
  POST /__control/fail {...}            force replies: {"method", "path" (exact, no query, or
                                        "*"), "times" (default 1, 0 = forever), then one of
                                        "message" (+ "status") for a refusal body, "json", "raw",
                                        "raw_hex", and optionally "status", "content_type",
                                        "delay_ms", "drop" (close without an answer), "pass"
                                        (after the delay, answer as usual)}
  GET  /__control/log                   {"requests": [{"method", "path", "query", "authorization",
                                        "content_type", "body"}]} in arrival order; body is the
                                        parsed JSON, or {"raw": text} when it is not JSON
  POST /__control/log/clear
  POST /__control/users {...}           add an account: {"email", "password", "disabled"}
  POST /__control/session {...}         sign an account in without a request log entry:
                                        {"email", "access_ttl"?}; answers both tokens
  POST /__control/devices {...}         add a device: {"email", "device_id", "name", "os",
                                        "app_version", "lan_ip", "last_seen"?, "online"?,
                                        "pair_secret"?}
  POST /__control/grants {...}          queue a heartbeat grant: {"device_id", "from_device_id",
                                        "token_digest"}
  POST /__control/clock {"advance": s}  move the service's clock forward
  GET  /__control/state                 every record, for assertions
  POST /__control/shutdown
"""

import argparse
import base64
import copy
import hashlib
import hmac
import json
import os
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

APP_WORD = "quorvex"


class ServiceError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def pair_code(secret_hex, unix_time):
    """The six-digit code a device shows: HMAC-SHA256 over the 60-second step counter."""
    counter = int(unix_time // 60).to_bytes(8, "big")
    digest = hmac.new(bytes.fromhex(secret_hex), counter, hashlib.sha256).digest()
    offset = digest[31] & 0x0F
    value = int.from_bytes(digest[offset:offset + 4], "big") & 0x7FFFFFFF
    return f"{value % 1000000:06d}"


class Controls:
    DEFAULTS = {
        "access_ttl": 3600,         # seconds an access token lives
        "refresh_ttl": 30 * 86400,  # seconds a refresh token lives
        "strict_rotation": False,   # a refresh token works once; a second use ends its family
        "apps": [APP_WORD],         # application words that may sign in
        "pair_request_ttl": 60,     # seconds a code request waits for its answer
        "online_window": 90,        # a device seen this recently counts as online
        "max_wrong_codes": 5,       # wrong codes before code requests are locked
        "relay_available": True,    # False answers relay authorisation with 503
        # None: random relay tokens; else a format with {from} and {to} (the two device ids),
        # so that a test relay can know the tokens in advance
        "relay_token_format": None,
    }

    def __init__(self):
        self.reset()

    def reset(self):
        self.config = dict(self.DEFAULTS)
        self.forced = []
        self.log = []
        self.clock_offset = 0.0

    def now(self):
        return time.time() + self.clock_offset

    def take_forced(self, method, path):
        for rule in self.forced:
            if rule.get("method", method) != method:
                continue
            if rule.get("path", "*") not in ("*", path):
                continue
            times = rule.get("times", 1)
            if times == 1:
                self.forced.remove(rule)
            elif times > 1:
                rule["times"] = times - 1
            return rule
        return None


def with_query(handler):
    """Marks an operation that reads the query string of its request."""
    handler.wants_query = True
    return handler


class Store:
    def __init__(self, controls):
        self.controls = controls
        self.signing_key = secrets.token_bytes(32)
        self.reset()

    def reset(self):
        self.users = {}           # email -> {"password", "disabled"}
        self.access_tokens = {}   # token -> {"email", "exp", "family"}
        self.refresh_tokens = {}  # token -> {"email", "exp", "family", "used"}
        self.devices = {}         # device id -> record (see add_device)
        self.grants = {}          # device id -> [{"from_device_id", "token_digest"}]
        self.connect_tokens = []  # {"from_device_id", "to_device_id", "token"}
        self.pair_requests = {}   # request id -> record (see code_request)
        self.wrong_codes = {}     # email -> count
        self.relay_tokens = []    # {"token", "from_device_id", "to_device_id", "email"}

    # --- accounts and tokens

    def check_app(self, body):
        if body.get("app") not in self.controls.config["apps"]:
            raise ServiceError(400, "app must be one of: " + ", ".join(self.controls.config["apps"]))

    def access_token(self, email, ttl, family):
        now = self.controls.now()
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps({"sub": email, "iat": int(now), "exp": int(now + ttl),
                                     "jti": secrets.token_hex(8)}).encode())
        signature = b64url(hmac.new(self.signing_key, f"{header}.{payload}".encode(),
                                    hashlib.sha256).digest())
        token = f"{header}.{payload}.{signature}"
        self.access_tokens[token] = {"email": email, "exp": now + ttl, "family": family}
        return token

    def issue_tokens(self, email, family=None, access_ttl=None):
        family = family or secrets.token_hex(8)
        ttl = self.controls.config["access_ttl"] if access_ttl is None else access_ttl
        refresh = "rt_" + secrets.token_hex(24)
        self.refresh_tokens[refresh] = {
            "email": email, "family": family, "used": False,
            "exp": self.controls.now() + self.controls.config["refresh_ttl"]}
        return {"access_token": self.access_token(email, ttl, family), "refresh_token": refresh,
                "user": {"email": email}}

    def end_family(self, family):
        for table in (self.access_tokens, self.refresh_tokens):
            for token in [t for t, r in table.items() if r["family"] == family]:
                del table[token]

    def register(self, body):
        self.check_app(body)
        email = body.get("email")
        password = body.get("password")
        if not isinstance(email, str) or not re.fullmatch(r"[^@\s]+@[^@\s]+\.[^@\s]+", email):
            raise ServiceError(400, "a valid email is required")
        if not isinstance(password, str) or len(password) < 8:
            raise ServiceError(400, "password must be at least 8 characters")
        if email in self.users:
            raise ServiceError(409, "an account with this email already exists")
        self.users[email] = {"password": password, "disabled": False}
        return self.issue_tokens(email)

    def login(self, body):
        self.check_app(body)
        user = self.users.get(body.get("email"))
        if user is None or user["password"] != body.get("password"):
            raise ServiceError(401, "email or password is incorrect")
        if user["disabled"]:
            raise ServiceError(403, "account is disabled: contact support")
        return self.issue_tokens(body["email"])

    def logout(self, body):
        record = self.refresh_tokens.get(body.get("refresh_token"))
        if record:
            self.end_family(record["family"])
        return {}

    def refresh(self, body):
        token = body.get("refresh_token")
        record = self.refresh_tokens.get(token)
        if record is None or record["exp"] <= self.controls.now():
            raise ServiceError(401, "refresh token is invalid or expired")
        if record["used"] and self.controls.config["strict_rotation"]:
            # A spent token coming back means two holders: end the whole sign-in.
            self.end_family(record["family"])
            raise ServiceError(401, "refresh token is invalid or expired")
        record["used"] = True
        return self.issue_tokens(record["email"], family=record["family"])

    def bearer_email(self, authorization):
        if not authorization or not authorization.startswith("Bearer "):
            raise ServiceError(401, "missing access token")
        record = self.access_tokens.get(authorization[len("Bearer "):])
        if record is None or record["exp"] <= self.controls.now():
            raise ServiceError(401, "invalid or expired access token")
        return record["email"]

    # --- devices

    def add_device(self, email, fields):
        device = {
            "device_id": fields["device_id"], "email": email,
            "name": fields.get("name", ""), "os": fields.get("os", "windows"),
            "app_version": fields.get("app_version", ""), "lan_ip": fields.get("lan_ip", ""),
            "last_seen": fields.get("last_seen", int(self.controls.now())),
            "pair_secret": fields.get("pair_secret") or secrets.token_hex(20),
        }
        if "online" in fields:
            device["online"] = fields["online"]
        self.devices[device["device_id"]] = device
        return device

    def device_json(self, device):
        online = device.get("online")
        if online is None:
            online = self.controls.now() - device["last_seen"] <= self.controls.config["online_window"]
        return {key: device[key] for key in ("device_id", "name", "os", "app_version", "lan_ip",
                                             "last_seen")} | {"online": online}

    def own_device(self, email, device_id):
        device = self.devices.get(device_id)
        if device is None or device["email"] != email:
            return None
        return device

    def list_devices(self, email, body, match):
        return {"devices": [self.device_json(d) for d in self.devices.values() if d["email"] == email]}

    def register_device(self, email, body, match):
        known = self.own_device(email, body.get("device_id"))
        fields = dict(body)
        if known is not None:
            fields["pair_secret"] = known["pair_secret"]  # the shown code stays the same
        device = self.add_device(email, fields)
        return {"pair_secret": device["pair_secret"]}

    def heartbeat(self, email, body, match):
        device = self.own_device(email, body.get("device_id"))
        if device is None:
            raise ServiceError(404, "device not registered")
        device["last_seen"] = int(self.controls.now())
        for key in ("app_version", "lan_ip"):
            if isinstance(body.get(key), str):
                device[key] = body[key]
        return {"grants": self.grants.pop(device["device_id"], [])}

    def unbind(self, email, body, match):
        if self.own_device(email, match["id"]) is None:
            raise ServiceError(404, "device not found")
        del self.devices[match["id"]]
        return {}

    def connect_grant(self, email, body, match):
        source = self.own_device(email, body.get("from_device_id"))
        if source is None:
            raise ServiceError(400, "device not registered")
        if match["id"] == source["device_id"]:
            raise ServiceError(400, "cannot connect a device to itself")
        if self.own_device(email, match["id"]) is None:
            raise ServiceError(404, "device not found")
        token = secrets.token_hex(32)
        self.connect_tokens.append({"from_device_id": source["device_id"],
                                    "to_device_id": match["id"], "token": token})
        self.grants.setdefault(match["id"], []).append(
            {"from_device_id": source["device_id"], "token_digest": sha256_hex(token)})
        return {"token": token}

    # --- pairing by code

    def request_state(self, request):
        if request["status"] == "pending" and self.controls.now() > request["expires"]:
            request["status"] = "expired"
        return request["status"]

    def code_request(self, email, body, match):
        source = self.own_device(email, body.get("from_device_id"))
        if source is None:
            raise ServiceError(404, "device not found")
        if self.wrong_codes.get(email, 0) >= self.controls.config["max_wrong_codes"]:
            raise ServiceError(429, "too many wrong codes; try again later")
        now = self.controls.now()
        code = body.get("code")
        target = next((d for d in self.devices.values()
                       if d["email"] == email and d is not source and isinstance(code, str)
                       and code in (pair_code(d["pair_secret"], now),
                                    pair_code(d["pair_secret"], now - 60))), None)
        if target is None:
            self.wrong_codes[email] = self.wrong_codes.get(email, 0) + 1
            raise ServiceError(400, "code not recognized")
        if any(r["to_device_id"] == target["device_id"] and self.request_state(r) == "pending"
               for r in self.pair_requests.values()):
            raise ServiceError(409, "that computer is already handling another request")
        request_id = "pr_" + secrets.token_hex(8)
        self.pair_requests[request_id] = {
            "id": request_id, "from_device_id": source["device_id"],
            "to_device_id": target["device_id"], "email": email, "status": "pending",
            "expires": now + self.controls.config["pair_request_ttl"], "token": None}
        return {"request_id": request_id}

    @with_query
    def request_status(self, email, body, match, query):
        request = self.pair_requests.get(match["id"])
        if request is None or request["email"] != email or \
                query.get("device_id") != request["from_device_id"]:
            raise ServiceError(404, "request not found")
        reply = {"status": self.request_state(request)}
        if reply["status"] == "accepted":
            target = self.devices.get(request["to_device_id"], {})
            reply["token"] = request["token"]
            reply["target"] = {key: target.get(key, "") for key in ("device_id", "name", "os",
                                                                    "lan_ip")}
        return reply

    @with_query
    def incoming_requests(self, email, body, match, query):
        own = query.get("device_id")
        waiting = [r for r in self.pair_requests.values()
                   if r["email"] == email and r["to_device_id"] == own
                   and self.request_state(r) == "pending"]
        if not waiting:
            raise ServiceError(404, "no pending requests")
        requests = []
        for request in waiting:
            source = self.devices.get(request["from_device_id"], {})
            requests.append({"id": request["id"], "from_name": source.get("name", ""),
                             "from_email": email, "from_device_id": request["from_device_id"],
                             "from_os": source.get("os", "windows")})
        return {"requests": requests}

    def respond(self, email, body, match):
        request = self.pair_requests.get(match["id"])
        if request is None or request["email"] != email or \
                body.get("device_id") != request["to_device_id"]:
            raise ServiceError(404, "request not found")
        state = self.request_state(request)
        if state == "expired":
            raise ServiceError(410, "request expired")
        if state != "pending":
            raise ServiceError(409, "request already resolved")
        if body.get("accept") is True:
            request["status"] = "accepted"
            request["token"] = secrets.token_hex(32)
            return {"token_digest": sha256_hex(request["token"])}
        request["status"] = "rejected"
        return {}

    # --- relay

    def relay_authorize(self, email, body, match):
        if self.own_device(email, body.get("from_device_id")) is None:
            raise ServiceError(400, "device not registered")
        if self.own_device(email, body.get("to_device_id")) is None:
            raise ServiceError(404, "device not found")
        if not self.controls.config["relay_available"]:
            raise ServiceError(503, "relay unavailable")
        token_format = self.controls.config["relay_token_format"]
        token = ("relay_" + secrets.token_hex(24) if token_format is None else
                 token_format.format(**{"from": body["from_device_id"],
                                        "to": body["to_device_id"]}))
        self.relay_tokens.append({"token": token, "email": email,
                                  "from_device_id": body["from_device_id"],
                                  "to_device_id": body["to_device_id"]})
        return {"token": token}

    def snapshot(self):
        return copy.deepcopy({
            "users": self.users, "devices": self.devices, "grants": self.grants,
            "connect_tokens": self.connect_tokens, "pair_requests": self.pair_requests,
            "relay_tokens": self.relay_tokens,
            "refresh_tokens": sorted(self.refresh_tokens),
            "access_tokens": sorted(self.access_tokens)})


# (method, path pattern, store method, bearer token required). The incoming-requests path comes
# before the single-request path, which would otherwise take "incoming" for an id.
ROUTES = [
    ("POST", r"/api/auth/register", lambda s, b, m: s.register(b), False),
    ("POST", r"/api/auth/login", lambda s, b, m: s.login(b), False),
    ("POST", r"/api/auth/logout", lambda s, b, m: s.logout(b), False),
    ("POST", r"/api/auth/refresh", lambda s, b, m: s.refresh(b), False),
    ("GET", r"/api/devices", Store.list_devices, True),
    ("POST", r"/api/devices/register", Store.register_device, True),
    ("POST", r"/api/devices/heartbeat", Store.heartbeat, True),
    ("DELETE", r"/api/devices/(?P<id>[^/]+)", Store.unbind, True),
    ("POST", r"/api/devices/(?P<id>[^/]+)/connect-grant", Store.connect_grant, True),
    ("POST", r"/api/pair/code-request", Store.code_request, True),
    ("GET", r"/api/pair/requests/incoming", Store.incoming_requests, True),
    ("GET", r"/api/pair/requests/(?P<id>[^/]+)", Store.request_status, True),
    ("POST", r"/api/pair/requests/(?P<id>[^/]+)/respond", Store.respond, True),
    ("POST", r"/api/relay/authorize", Store.relay_authorize, True),
]


class Service:
    """The running fake: one lock over every record, so each request sees a consistent state."""

    def __init__(self):
        self.lock = threading.Lock()
        self.controls = Controls()
        self.store = Store(self.controls)
        self.server = None

    def control(self, method, path, body):
        c, s = self.controls, self.store
        if (method, path) == ("POST", "/__control/reset"):
            c.reset()
            s.reset()
            return {}
        if (method, path) == ("POST", "/__control/config"):
            unknown = set(body) - set(Controls.DEFAULTS)
            if unknown:
                raise ServiceError(400, "unknown settings: " + ", ".join(sorted(unknown)))
            c.config.update(body)
            return c.config
        if (method, path) == ("POST", "/__control/fail"):
            c.forced.append(dict(body))
            return {}
        if (method, path) == ("GET", "/__control/log"):
            return {"requests": c.log}
        if (method, path) == ("POST", "/__control/log/clear"):
            c.log.clear()
            return {}
        if (method, path) == ("POST", "/__control/users"):
            s.users[body["email"]] = {"password": body.get("password", ""),
                                      "disabled": bool(body.get("disabled", False))}
            return {}
        if (method, path) == ("POST", "/__control/session"):
            s.users.setdefault(body["email"], {"password": "", "disabled": False})
            return s.issue_tokens(body["email"], access_ttl=body.get("access_ttl"))
        if (method, path) == ("POST", "/__control/devices"):
            return s.device_json(s.add_device(body["email"], body))
        if (method, path) == ("POST", "/__control/grants"):
            s.grants.setdefault(body["device_id"], []).append(
                {"from_device_id": body["from_device_id"], "token_digest": body["token_digest"]})
            return {}
        if (method, path) == ("POST", "/__control/clock"):
            c.clock_offset += float(body.get("advance", 0))
            return {"now": c.now()}
        if (method, path) == ("GET", "/__control/state"):
            return s.snapshot()
        if (method, path) == ("POST", "/__control/shutdown"):
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return {}
        raise ServiceError(404, "unknown control")

    def operation(self, method, path, query, authorization, body):
        for route_method, pattern, handler, bearer in ROUTES:
            match = re.fullmatch(pattern, path)
            if route_method != method or match is None:
                continue
            if not bearer:
                return handler(self.store, body, match)
            email = self.store.bearer_email(authorization)
            if getattr(handler, "wants_query", False):
                return handler(self.store, email, body, match, query)
            return handler(self.store, email, body, match)
        raise ServiceError(404, "not found")


class Handler(BaseHTTPRequestHandler):
    service = None  # set in main

    def log_message(self, fmt, *args):
        pass  # the request log is the record; stderr stays quiet

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_PUT(self):
        self.handle_any("PUT")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return {}, None
        try:
            return json.loads(raw.decode("utf-8")), None
        except (UnicodeDecodeError, json.JSONDecodeError):
            return None, raw.decode("utf-8", "replace")

    def send(self, status, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        service = self.service
        parts = urlsplit(self.path)
        path = parts.path
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        body, raw = self.read_body()
        if path.startswith("/__control/"):
            with service.lock:
                try:
                    reply = (200, service.control(method, path, body or {}))
                except (ServiceError, KeyError, TypeError, ValueError) as error:
                    reply = (getattr(error, "status", 400), {"error": {"message": str(error)}})
            self.send(*reply)
            return
        with service.lock:
            service.controls.log.append({
                "method": method, "path": path, "query": query,
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body if raw is None else {"raw": raw}})
            rule = service.controls.take_forced(method, path)
        # A forced delay is served outside the lock, so that it holds up only its own request.
        if rule is not None and rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000)
        if rule is not None and rule.get("drop"):
            self.close_connection = True
            return
        if rule is not None and not rule.get("pass"):
            self.forced_reply(rule)
            return
        with service.lock:
            try:
                if raw is not None:
                    raise ServiceError(400, "body is not JSON")
                reply = (200, service.operation(method, path, query,
                                                self.headers.get("Authorization"), body or {}))
            except ServiceError as error:
                reply = (error.status, {"error": {"message": error.message}})
        self.send(*reply)

    def forced_reply(self, rule):
        status = rule.get("status", 500)
        content_type = rule.get("content_type", "application/json")
        if "raw_hex" in rule:
            payload = bytes.fromhex(rule["raw_hex"])
        elif "raw" in rule:
            payload = rule["raw"].encode()
            content_type = rule.get("content_type", "text/html")
        elif "json" in rule:
            payload = rule["json"]
        else:
            payload = {"error": {"message": rule.get("message", "forced failure")}}
        self.send(status, payload, content_type)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    service = Service()
    Handler.service = service
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    service.server = server

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)  # nothing to keep: end at once, mid-request or not

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
