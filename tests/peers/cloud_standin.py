#!/usr/bin/python3
"""Stand-in for the cloud service, for tests only.

Starts, on free 127.0.0.1 ports:
  - a trusted HTTPS REST listener (certificate issued by a test CA made with
    openssl at start, names 127.0.0.1 and localhost),
  - an untrusted HTTPS REST listener (certificate issued by a second CA that
    no client trusts, same names),
  - the push gateway (wss, trusted certificate),
  - a plain HTTP control listener.

Prints one ready line on stdout (JSON) and serves until SIGTERM:
  {"ready": true, "https": port, "untrusted": port, "push": port,
   "control": port, "ca": path, "untrusted_ca": path, "log": path,
   "untrusted_pin": Base64 SHA-256 of the untrusted server's public key,
   "untrusted_key_hash": the same as "sha256//<Base64>",
   "untrusted_fingerprint": lower-case hex SHA-256 of its certificate (DER)}

Control interface (JSON bodies):
  POST /queue   {"method": "GET"|"*", "path": "/p", "status": 200,
                 "body": "...", "delay": 0.0, "drop": false,
                 "headers": [["Name", "value"], ...]}
                queues one reply for that route: first in, first out, then
                the route's default reply. With "when": {"name": "value"}
                only a request with those query or form values takes it
                (requests that race each other get their own replies).
                A reply may give "body_b64" (bytes in Base64) in place of
                "body"; the download routes "/dl/..." are served that way.
                "repeat": n sends the body n times over as one reply.
                "unsized": true sends no Content-Length and closes the
                connection after the body.
                "hold": "name" keeps the reply back until POST /release
                names it (or /reset, or 120 s have passed).
                A path ending in "/*" fits every path under it, after the
                replies queued for the exact path (an echo probe's tick).
  POST /default {"method": "GET", "path": "/p", "status": 200, "body": "..."}
                sets the route's own reply (kept until /reset), which then
                answers whenever nothing is queued; a scene of computers
                (list, service tokens) is set up this way.
  POST /account {"email": "...", "password": "..."}  from now on a password
                sign-in with another e-mail or password (deciphered) answers
                41401 "Incorrect e-mail or password" (until /reset).
  POST /dead    {"prefix": "/gl-g3", "dead": true}  a lookup generation whose
                routes all answer 503 {"result":50300} (its probe fails).
  POST /script  {"name": "two_step"|"default"}  how the sign-in route answers.
  POST /token   {"access_token": "..."}  the token the push gateway accepts
                (otherwise the last one a reply handed out).
  POST /push    {"text": "..."}  one text frame to every push socket; answers
                the number of sockets.
  POST /flood   {"texts": ["...", ...], "seconds": s, "count": n}  the texts
                in turn to every push socket, as fast as the sockets take
                them, for s seconds (2 by default) or n frames; answers
                {"frames": n, "bytes": b}.
  POST /close   closes every push socket; answers the number closed.
  GET  /sockets the number of open push sockets.
  GET  /log     the request log, one JSON object per line.
  POST /release {"name": "..."}  lets the replies held under that name go,
                now and from now on (until /reset).
  POST /reset   empties the queues and the log, revives every generation,
                selects the default script, forgets the access token,
                lets every held reply go.

Each logged request: listener ("trusted", "untrusted" or "push"), method,
path, target (the request target as sent), query (the raw query text),
has_query (a "?" was sent),
query_pairs ([raw name, raw value, name, value] in arrival order), headers
([name, value] in arrival order), body (text), body_length, has_length (a
Content-Length header was sent), form (decoded fields, last wins),
form_pairs (as query_pairs), multipart (parts with their bytes in Base64),
sni (the TLS server name or null). A sign-in adds "password": the password
field deciphered under the key its "auth_i" numbers (null when that fails,
with "password_error").

An unlink ("DELETE .../unlink_qxc/<device>") without "Authorization: Bearer
<current access token>" answers 401 {"result":40101} (a queued reply wins).

Default replies: the region lookup under any generation prefix ("/gl",
"/gl-g3", ...; lookup_reply) and the REST routes of ROUTES. Anything else
answers 404 without a body, so a stray request fails loudly. The sign-in
route answers a "refresh_token" of "RT-<n>" with AT-<n+1>/RT-<n+1> and any
other refresh token with 41406; a password sign-in gets AT-1/RT-1 (TTL 3600
and 86400), or under the "two_step" script 41405 until it carries the code
123456 (another code: 41401 "Wrong code").

The push gateway wants "User-Agent", "X-VN-DevUUID" and "Authorization:
Bearer <current access token>" (else 401), takes the first sub-protocol the
client offers, and logs each handshake with "subprotocols", "accepted" and
"problems".
"""
import argparse
import asyncio
import base64
import email.message
import hashlib
import http
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

OPENSSL = "/usr/bin/openssl"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_KEYS = os.path.join(HERE, "..", "..", "resources", "cipher_keys.txt")
FIXTURES = os.path.join(HERE, "..", "fixtures", "cloud")

API = "/api/varnek/v3"
GOOD_CODE = "123456"
CAPABILITY_HEX = "0000000100000007"
# Feature bits of a backend that serves client updates (bit 36 among them).
UPDATE_CAPABILITY_HEX = "0000001000000007"


# --- certificates -----------------------------------------------------------

def run(*args):
    subprocess.run([OPENSSL] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(p, name, cn):
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p(name + ".key"), "-out", p(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_server(p, name, ca):
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=127.0.0.1")
    with open(p(name + ".ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey", p(ca + ".key"),
        "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext"))


def certificate_hashes(pem_path):
    """(hex SHA-256 of the certificate's DER, Base64 SHA-256 of its public key's DER)."""
    cert = subprocess.run([OPENSSL, "x509", "-in", pem_path, "-outform", "DER"], check=True,
                          capture_output=True).stdout
    pub = subprocess.run([OPENSSL, "x509", "-in", pem_path, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run([OPENSSL, "pkey", "-pubin", "-outform", "DER"], input=pub, check=True,
                         capture_output=True).stdout
    return hashlib.sha256(cert).hexdigest(), base64.b64encode(hashlib.sha256(der).digest()).decode()


def make_certificates(folder):
    p = lambda name: os.path.join(folder, name)
    make_ca(p, "ca", "Cloud Stand-in Test CA")
    make_server(p, "server", "ca")
    make_ca(p, "other-ca", "Cloud Stand-in Untrusted CA")
    make_server(p, "other", "other-ca")
    return certificate_hashes(p("other.pem"))


CERT_FILES = ("ca.pem", "ca.key", "server.pem", "server.key",
              "other-ca.pem", "other-ca.key", "other.pem", "other.key")


def certificates_from_cache(cache, folder):
    """Makes the certificates in folder, or copies the set an earlier start
    made today into it: the openssl runs cost about a second a start, and a
    test run starts the stand-in hundreds of times. A set is kept per UTC day,
    so that none is used more than a day after it was made (they are valid
    for two). A set is published whole by renaming its folder, so a reader
    sees all of it or none. Returns (fingerprint, key hash) as
    make_certificates does."""
    day = os.path.join(cache, time.strftime("%Y%m%d", time.gmtime()))
    try:
        with open(os.path.join(day, "hashes.json"), encoding="ascii") as f:
            hashes = json.load(f)
        for name in CERT_FILES:
            shutil.copyfile(os.path.join(day, name), os.path.join(folder, name))
        return hashes["fingerprint"], hashes["key_hash"]
    except (OSError, ValueError, KeyError):
        pass
    fingerprint, key_hash = make_certificates(folder)
    try:
        os.makedirs(cache, exist_ok=True)
        made = tempfile.mkdtemp(prefix=".set-", dir=cache)
        for name in CERT_FILES:
            shutil.copyfile(os.path.join(folder, name), os.path.join(made, name))
        with open(os.path.join(made, "hashes.json"), "w", encoding="ascii") as f:
            json.dump({"fingerprint": fingerprint, "key_hash": key_hash}, f)
        try:
            os.rename(made, day)
        except OSError:  # another start published its set first
            shutil.rmtree(made, ignore_errors=True)
    except OSError:
        pass  # the stand-in runs on its own set all the same
    return fingerprint, key_hash


# --- sign-in password -------------------------------------------------------

def read_cipher_keys(path):
    """Key number -> 32-byte key, from lines "<table> <number> <key>"."""
    keys = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) == 3 and parts[1].isdigit() and len(parts[2]) == 32:
                keys[int(parts[1])] = parts[2].encode("ascii")
    return keys


def decipher_password(keys, key_number, text):
    """Deciphers the Base64 AES-256-ECB text with the openssl program."""
    if not key_number.isdigit() or int(key_number) not in keys:
        raise ValueError("unknown key number " + repr(key_number))
    try:
        data = base64.b64decode(text, validate=True)
    except ValueError as e:
        raise ValueError("password is not Base64: " + str(e))
    if not data:
        raise ValueError("empty password")
    out = subprocess.run([OPENSSL, "enc", "-d", "-aes-256-ecb", "-K",
                          keys[int(key_number)].hex()],
                         input=data, capture_output=True)
    if out.returncode != 0:
        raise ValueError("openssl: " + out.stderr.decode("utf-8", "replace").strip())
    return out.stdout.decode("utf-8", "replace")


# --- request decoding -------------------------------------------------------

def split_pairs(text):
    pairs = []
    if not text:
        return pairs
    for item in text.split("&"):
        if item == "":
            continue
        name, _, value = item.partition("=")
        pairs.append([name, value, urllib.parse.unquote_plus(name, errors="replace"),
                      urllib.parse.unquote_plus(value, errors="replace")])
    return pairs


def parse_multipart(body, content_type):
    msg = email.message.Message()
    msg["Content-Type"] = content_type
    boundary = msg.get_param("boundary")
    if not boundary:
        return []
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = []
        part = email.message.Message()
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
            part[name.strip()] = value.strip()
        parts.append({
            "headers": headers,
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_param("filename", header="content-disposition"),
            "content_type": part.get("Content-Type"),
            "length": len(data),
            "data": base64.b64encode(data).decode(),
            "text": data.decode("utf-8", "replace"),
        })
    return parts


def last_wins(pairs):
    return {p[2]: p[3] for p in pairs}


# --- replies ----------------------------------------------------------------

def json_reply(obj, status=200):
    return {"status": status, "body": json.dumps(obj)}


def tokens_reply(n):
    return json_reply({"result": 20200, "data": {
        "user": {
            "auth_tokens": {"access_token": "AT-%d" % n, "refresh_token": "RT-%d" % n,
                            "access_token_ttl": 3600, "refresh_token_ttl": 86400},
            "auth_token": "AUTH-TOKEN-%d" % n,
            "name": "Stand-in User", "znb_alias": "standin", "qap_alias": "standin-support",
            "stay_login": False, "idle_logout": 0,
        },
        "backend_info": {"qxc_capability_hex": CAPABILITY_HEX},
    }})


GENERATION_ROUTE = re.compile(r"^(/gl[A-Za-z0-9-]*)(/api/v1/(?:echo/\d+|regions|lookup))$")


def lookup_reply(state, generation, route):
    if state.is_dead(generation):
        return {"status": 503, "body": json.dumps({"result": 50300})}
    if route.startswith("/api/v1/echo/"):
        return json_reply({"result": 20200})
    if route == "/api/v1/regions":
        host = "127.0.0.1:%d" % state.rest_port
        return json_reply({"result": 20200, "data": {"regions": [
            {"region_code": code, "fqdn": {"api": host, "tracking_cas": host}}
            for code in ("US", "EU")]}})
    return json_reply({"result": 20200, "data": {"recommended_region": "US"}})


# Further features of the team that are turned on ("--team-feature").
EXTRA_TEAM_FEATURES = []


def features_reply(state, params):
    feature_set = {"file_transfer": True, "remote_print": True, "chat": True,
                   "conn_fps": 30, "video_profile": 1, "qap_sessions": 0}
    feature_set.update({name: True for name in EXTRA_TEAM_FEATURES})
    return json_reply({"result": 20200, "data": {"teamline_team": {
        "team_name": "Stand-in Team", "owner_email": "owner@example.com", "role": "owner",
        "privilege": 255, "team_type": 1, "team_id": 1,
        "feature_set": feature_set,
    }}})


def team_reply(state, params):
    return json_reply({"result": 20200, "data": {"teamline_team": {
        "id": 1, "name": "Stand-in Team", "owner": "owner@example.com",
        "user": {"role": "owner"}}}})


def fixed(obj):
    return lambda state, params: json_reply(obj)


def default_reply(state, method, path, params):
    """The route's own reply when nothing is queued, or None (404)."""
    chosen = state.default_for(method, path)
    if chosen:
        return {"status": chosen.get("status", 200), "body": chosen.get("body", "")}
    m = GENERATION_ROUTE.match(path)
    if m and method == "GET":
        return lookup_reply(state, *m.groups())
    route = ROUTES.get((method, path))
    if route:
        return route(state, params)
    for route_method, pattern, reply in PATTERN_ROUTES:
        m = pattern.match(path)
        if m and route_method == method:
            return reply(state, params, urllib.parse.unquote(m.group(1)))
    return None


# --- service requests -------------------------------------------------------

def service_token_reply(state, params, ident):
    """A service token for the computer (or share token or support code) in
    the path: credential "CRED-<id>", a watermark and a session notice."""
    return json_reply({"result": 20200, "data": {"service_token": {
        "token": "TOKEN-" + ident, "category": int(params.get("category", "0") or 0),
        "status": True, "kind": 1,
        "info": {"name": "Stand-in token", "desc": "", "start_time": "2024-01-01T00:00:00Z",
                 "duration": 3600, "host_name": "standin-host", "credential": "CRED-" + ident},
        "aggregate_permission": "ff",
        "relay_control": {"enforce_qxc_relay_url": "relay.example.com"},
        "server": {"name": "Computer " + ident, "host_name": "host-" + ident,
                   "dev_uuid": ident, "version": "3.8.0.0", "pub_ip": "192.0.2.1", "port": 443,
                   "online": True, "os": 5,
                   "relay_interface": {"ip_addr": "192.0.2.10", "port": 443,
                                       "fqdn": "relay.example.com", "relay_key_qxc": "RK-1"},
                   "network_interfaces": [{"kind": "1", "ip_addr": "10.0.0.2", "port": 5000,
                                           "mac_addr": "02:00:00:00:00:01"}]},
        "watermark": {"text": "Stand-in watermark", "qxc_name": "client", "qxc_public_ip": "",
                      "qxc_user": "user", "qxs_name": "computer", "qxs_public_ip": "",
                      "font_size": "12", "font_color": "#ffffff",
                      "font_border_color": "#000000", "layout_density": "2"},
        "session_notification": {"mode": "1", "allow_close_banner": True,
                                 "qxc_public_ip": "198.51.100.7"},
    }}})


def detail_reply(state, params, uuid):
    return json_reply({"result": 20200, "data": {"info": {
        "name": "Computer " + uuid, "host_name": "host-" + uuid, "version": "3.8.0.0",
        "os": "Windows", "os_version": "10", "spid": "SP-1", "online": True, "shared": False,
        "sessions": {"remote": [{"connected_by": "user@example.com",
                                 "connected_at": "2024-01-01T00:00:00Z"}]},
        "ip_addr": "192.0.2.1", "private_ip_addr": "10.0.0.2", "admin_note": "note",
        "idle_time": 5}}})


def services_reply(state, params):
    return json_reply({"result": 20200, "data": {"service_tokens": [
        {"token": "ST-OLD", "status": False}, {"token": "ST-1", "status": True}]}})


def upload_slot_reply(state, params):
    return json_reply({"result": 20200, "data": {
        "session_code": "SC-1", "upload_url": "https://127.0.0.1:%d/upload" % state.rest_port}})


def computer_list_reply(state, params):
    """The account's computer list: tests/fixtures/cloud/computer_list.json
    (tags Lab, Office and one named "Default Group"; computers in four OS
    codes, with and without notes and logon data; two shared computers)."""
    with open(os.path.join(FIXTURES, "computer_list.json"), encoding="utf-8") as f:
        return {"status": 200, "body": f.read()}


def check_update_reply(state, params):
    return json_reply({"result": 20200, "data": {
        "version": "3.9.0.0", "url": "https://127.0.0.1:%d/update.json" % state.rest_port,
        "backend_info": {"qxc_capability_hex": UPDATE_CAPABILITY_HEX}}})


def preference_update_reply(state, params):
    action = "add_favor_computers" if "add_favor_computers" in params else "rm_favor_computers"
    return json_reply({"result": 20200, "data": {
        "version": 1, "previous_version": 0, "action": action,
        "updated_computers": [params.get(action, "")]}})


def invitation_list_reply(state, params):
    with state.lock:
        templates = [dict(t, id=i) for i, t in sorted(state.invitations.items())]
    return json_reply({"result": 20200, "data": {"templates": templates}})


def invitation_create_reply(state, params):
    with state.lock:
        ident = max(state.invitations, default=0) + 1
        state.invitations[ident] = {k: params.get(k, "") for k in ("name", "subject", "text")}
    return json_reply({"result": 20200, "data": {"id": ident}})


def invitation_change_reply(method):
    def reply(state, params, ident):
        with state.lock:
            key = int(ident) if ident.isdigit() else None
            if key not in state.invitations:
                return json_reply({"result": 40404, "messages": ["Template not found"]})
            if method == "DELETE":
                del state.invitations[key]
            else:
                state.invitations[key] = {k: params.get(k, "") for k in
                                          ("name", "subject", "text")}
        return json_reply({"result": 20200, "data": {"id": key}})
    return reply


def xauth_start_reply(state, params):
    return json_reply({"result": 20200, "data": {
        "xauth_session_id": "XS-1", "polling_interval": 0,
        "xauth_url": "https://127.0.0.1:%d/sso/XS-1" % state.rest_port}})


UNLINK_ROUTE = re.compile("^" + API + r"/unlink_qxc/([^/]*)$")


def unlink_refusal(state, authorization):
    """The service removes a client from an account only for that account:
    an unlink without the current bearer token is refused (None: accepted)."""
    expected = state.current_token()
    if expected is None or authorization != "Bearer " + expected:
        return {"status": 401, "body": json.dumps({"result": 40101,
                                                   "messages": ["Unauthorized"]})}
    return None


# REST routes whose last path segment is an identifier: (method, pattern,
# reply(state, params, decoded identifier)). An empty identifier matches too.
PATTERN_ROUTES = [
    ("GET", re.compile("^" + API + r"/service/([^/]*)$"), service_token_reply),
    ("GET", re.compile("^" + API + r"/servers/([^/]*)$"), detail_reply),
    ("DELETE", UNLINK_ROUTE,
     lambda state, params, ident: json_reply({"result": 20200})),
    ("GET", re.compile("^" + API + r"/user/resetpw/([^/]*)$"),
     lambda state, params, ident: json_reply({"result": 20200})),
    ("PUT", re.compile("^" + API + r"/qap_invitation/([^/]*)$"), invitation_change_reply("PUT")),
    ("DELETE", re.compile("^" + API + r"/qap_invitation/([^/]*)$"),
     invitation_change_reply("DELETE")),
]


def sign_in_reply(state, params):
    refresh = params.get("refresh_token")
    if refresh is not None:
        # Each refresh token the stand-in handed out renews both tokens once
        # more; anything else is refused.
        m = re.fullmatch(r"RT-(\d+)", refresh)
        if m and int(m.group(1)) >= 1:
            return tokens_reply(int(m.group(1)) + 1)
        return json_reply({"result": 41406})
    with state.lock:
        script = state.script
        account = state.account
    if account is not None and params.get("auth_m") != "sso":
        try:
            password = decipher_password(state.keys, params.get("auth_i", ""),
                                         params.get("password", ""))
        except ValueError:
            password = None
        if params.get("email") != account["email"] or password != account["password"]:
            return json_reply({"result": 41401, "messages": ["Incorrect e-mail or password"]})
    if script == "two_step":
        code = params.get("security_code", "")
        if code == "":
            return json_reply({"result": 41405, "commands": {"two_step_verification": True},
                               "messages": ["Enter the code we sent"]})
        if code != GOOD_CODE:
            return json_reply({"result": 41401, "messages": ["Wrong code"]})
    return tokens_reply(1)


def handed_out_token(body):
    try:
        data = json.loads(body).get("data") or {}
    except (ValueError, AttributeError):
        return None
    if not isinstance(data, dict):
        return None
    user = data.get("user") if isinstance(data.get("user"), dict) else {}
    tokens = user.get("auth_tokens") if isinstance(user.get("auth_tokens"), dict) else {}
    token = tokens.get("access_token", data.get("access_token"))
    return token if isinstance(token, str) else None


def policy_reply(state, params):
    """The account's policy; its gateway is this stand-in's push listener."""
    port = state.push.port if state.push else 0
    return {"status": 200, "body": json.dumps({
        "result": 20200,
        "data": {"policy": {
            "ui_control": {"show_os_logon": True, "qap_invitation_link": True,
                           "conn_bubble": {"show_remote_bubble": True}},
            "security_control": {"save_credential": True},
            "feature_control": {"quic": True},
            "websocket": {"api_gateway": "wss://localhost:%d/v1/ws" % port,
                          "ping_pong": 30}}}})}


# REST routes with a default reply: (method, path) -> reply(state, params).
ROUTES = {
    # The statistics endpoint: the record travels in the Referer header.
    ("GET", "/survey"): lambda state, params: {"status": 200, "body": "ok"},
    ("PUT", API + "/user/verify"): sign_in_reply,
    ("POST", API + "/client"): fixed({"result": 20200}),
    ("GET", API + "/features"): features_reply,
    ("GET", API + "/user/preference"): fixed({"result": 20200,
                                              "data": {"version": 1, "favor_computers": []}}),
    ("POST", API + "/refresh_token"): fixed({"result": 20200,
                                             "data": {"access_token": "AT-2",
                                                      "access_token_ttl": 3600}}),
    ("GET", API + "/team"): team_reply,
    ("POST", API + "/session"): fixed({"result": 20200}),
    ("POST", API + "/upload_log"): upload_slot_reply,
    ("PUT", API + "/upload_log"): fixed({"result": 20200}),
    ("POST", "/upload"): fixed({"result": 20200}),
    ("GET", API + "/check_update"): check_update_reply,
    ("PUT", API + "/policy_qxc"): policy_reply,
    ("GET", API + "/services"): services_reply,
    ("GET", API + "/servers"): computer_list_reply,
    ("PUT", API + "/qxc_action"): fixed({"result": 20200}),
    ("POST", API + "/force_disconn_qxc"): fixed({"result": 20200}),
    ("PUT", API + "/user/preference"): preference_update_reply,
    ("GET", API + "/qap_invitation"): invitation_list_reply,
    ("POST", API + "/qap_invitation"): invitation_create_reply,
    ("POST", API + "/user/xauth"): xauth_start_reply,
    ("GET", API + "/user/xauth"): fixed({"result": 20200, "data": {"xauth_token": "XT-1"}}),
    ("DELETE", API + "/user/xauth"): fixed({"result": 20200}),
}

DEFAULT_INVITATIONS = {1: {"name": "Default", "subject": "Support", "text": "Join me"}}


# --- shared state -----------------------------------------------------------

class State:
    def __init__(self, log_path, keys):
        self.lock = threading.Lock()
        self.queues = {}
        self.defaults = {}
        self.account = None
        self.dead = set()
        self.script = "default"
        self.access_token = None
        self.keys = keys
        self.rest_port = 0
        self.push = None
        self.log_path = log_path
        self.invitations = dict(DEFAULT_INVITATIONS)
        self.released = {}  # hold name -> threading.Event
        open(log_path, "w").close()

    def pop(self, method, path, params=None):
        """The first queued reply of the route whose "when" parameters the
        request carries (a reply without "when" fits every request)."""
        params = params or {}
        keys = [(method, path), ("*", path)]
        prefix = path
        while "/" in prefix.rstrip("/"):
            prefix = prefix.rstrip("/").rsplit("/", 1)[0]
            keys += [(method, prefix + "/*"), ("*", prefix + "/*")]
        with self.lock:
            for key in keys:
                q = self.queues.get(key) or []
                for i, reply in enumerate(q):
                    when = reply.get("when") or {}
                    if all(params.get(k) == v for k, v in when.items()):
                        return q.pop(i)
        return None

    def hold_event(self, name):
        with self.lock:
            return self.released.setdefault(name, threading.Event())

    def release(self, name):
        self.hold_event(name).set()

    def queue(self, reply):
        with self.lock:
            key = (reply.get("method", "*"), reply["path"])
            self.queues.setdefault(key, []).append(reply)

    def set_default(self, reply):
        with self.lock:
            self.defaults[(reply.get("method", "GET"), reply["path"])] = reply

    def default_for(self, method, path):
        with self.lock:
            return self.defaults.get((method, path))

    def is_dead(self, generation):
        with self.lock:
            return generation in self.dead

    def set_dead(self, prefix, dead):
        with self.lock:
            (self.dead.add if dead else self.dead.discard)(prefix)

    def current_token(self):
        with self.lock:
            return self.access_token

    def set_token(self, token):
        with self.lock:
            self.access_token = token

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reset(self):
        with self.lock:
            self.queues.clear()
            self.defaults.clear()
            self.account = None
            self.dead.clear()
            self.script = "default"
            self.access_token = None
            self.invitations = dict(DEFAULT_INVITATIONS)
            open(self.log_path, "w").close()
            held, self.released = self.released, {}
        for event in held.values():
            event.set()


# --- REST listeners ---------------------------------------------------------

def api_handler(state, listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            length = self.headers.get("Content-Length")
            if length is not None:
                return self.rfile.read(int(length)), True
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return data, False
                    data += self.rfile.read(size)
                    self.rfile.readline()
            return b"", False

        def decipher(self, entry, params):
            try:
                entry["password"] = decipher_password(state.keys, params.get("auth_i", ""),
                                                      params["password"])
            except ValueError as e:
                entry["password"] = None
                entry["password_error"] = str(e)

        def handle_any(self):
            path, has_query, query = self.path.partition("?")
            body, has_length = self.read_body()
            content_type = self.headers.get("Content-Type", "")
            query_pairs = split_pairs(query)
            entry = {
                "listener": listener, "method": self.command, "path": path,
                "target": self.path, "query": query, "has_query": bool(has_query),
                "query_pairs": query_pairs,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "body_length": len(body),
                "has_length": has_length, "form": {}, "form_pairs": [], "multipart": [],
                "sni": getattr(self.connection, "sni", None),
            }
            if content_type.lower().startswith("multipart/form-data"):
                entry["multipart"] = parse_multipart(body, content_type)
            elif body and ("x-www-form-urlencoded" in content_type.lower() or not content_type):
                entry["form_pairs"] = split_pairs(body.decode("utf-8", "replace"))
                entry["form"] = last_wins(entry["form_pairs"])
            params = last_wins(entry["form_pairs"] + query_pairs)
            if self.command == "PUT" and path == API + "/user/verify" and "password" in params:
                if params.get("auth_m") == "sso":
                    # A single sign-on token stands in the password field as it is.
                    entry["password"] = params["password"]
                else:
                    self.decipher(entry, params)
            state.record(entry)

            reply = state.pop(self.command, path, params)
            if reply is None and UNLINK_ROUTE.match(path) and self.command == "DELETE":
                reply = unlink_refusal(state, self.headers.get("Authorization"))
            if reply is None:
                reply = default_reply(state, self.command, path, params)
            if reply is None:
                reply = {"status": 404, "body": ""}
            if reply.get("hold"):
                state.hold_event(reply["hold"]).wait(120)
            delay = float(reply.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            if reply.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            token = handed_out_token(reply.get("body", ""))
            if token:
                state.set_token(token)
            data = reply.get("body", "").encode("utf-8")
            if "body_b64" in reply:
                data = base64.b64decode(reply["body_b64"])
            data = data * max(1, int(reply.get("repeat", 1)))
            self.send_response(int(reply.get("status", 200)))
            headers = [(str(k), str(v)) for k, v in reply.get("headers", [])]
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.append(("Content-Type", "application/json" if data.startswith(b"{")
                                else "text/plain"))
            for k, v in headers:
                self.send_header(k, v)
            if reply.get("unsized"):
                # No length: the body ends where the connection does.
                self.close_connection = True
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_any

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    """Handshakes in the connection's own thread, so a silent client cannot
    hold up the others."""

    def __init__(self, handler, context):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.close()
            except OSError:
                pass


def remember_sni(sock, name, _context):
    sock.sni = name


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.sni_callback = remember_sni
    return context


# --- push gateway -----------------------------------------------------------

class PushGateway:
    """wss listener in its own asyncio thread."""

    def __init__(self, state, context):
        import websockets.legacy.server as wss
        self.state = state
        self.sockets = set()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.port = 0
        gateway = self

        class Protocol(wss.WebSocketServerProtocol):
            async def process_request(self, path, headers):
                return gateway.check(self, path, headers)

            def process_subprotocol(self, headers, _available):
                # The gateway speaks whatever sub-protocol the client names.
                offered = [p.strip() for h in headers.get_all("Sec-WebSocket-Protocol")
                           for p in h.split(",") if p.strip()]
                return offered[0] if offered else None

        async def start():
            server = await wss.serve(self.serve, "127.0.0.1", 0, ssl=context,
                                     create_protocol=Protocol)
            self.port = server.sockets[0].getsockname()[1]
            self.ready.set()

        self.thread = threading.Thread(target=self.run, args=(start,), daemon=True)
        self.thread.start()
        self.ready.wait(30)

    def run(self, start):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(start())
        self.loop.run_forever()

    def check(self, protocol, path, headers):
        ssl_object = protocol.transport.get_extra_info("ssl_object")
        offered = [p.strip() for h in headers.get_all("Sec-WebSocket-Protocol")
                   for p in h.split(",") if p.strip()]
        expected = self.state.current_token()
        problems = []
        if not headers.get("User-Agent"):
            problems.append("User-Agent missing")
        if not headers.get("X-VN-DevUUID"):
            problems.append("X-VN-DevUUID missing")
        if expected is None or headers.get("Authorization") != "Bearer " + expected:
            problems.append("Authorization is not the current bearer token")
        target_path, _, query = path.partition("?")
        self.state.record({
            "listener": "push", "method": "GET", "path": target_path, "target": path,
            "query": query, "has_query": "?" in path, "query_pairs": split_pairs(query),
            "headers": [[k, v] for k, v in headers.raw_items()],
            "body": "", "body_length": 0, "has_length": False, "form": {}, "form_pairs": [],
            "multipart": [], "sni": getattr(ssl_object, "sni", None),
            "subprotocols": offered, "accepted": not problems, "problems": problems,
        })
        if problems:
            return (http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "text/plain")],
                    ("; ".join(problems)).encode())
        return None

    async def serve(self, ws, _path=None):
        self.sockets.add(ws)
        try:
            async for _ in ws:
                pass  # the client never sends commands; pings are answered by the library
        except Exception:
            pass
        finally:
            self.sockets.discard(ws)

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(10)

    def push(self, text):
        async def send():
            sockets = list(self.sockets)
            for ws in sockets:
                await ws.send(text)
            return len(sockets)
        return self.call(send())

    def flood(self, texts, seconds, count):
        async def send():
            sockets = list(self.sockets)
            deadline = time.time() + seconds
            frames = 0
            total = 0
            while sockets and texts and time.time() < deadline and (count == 0 or frames < count):
                text = texts[frames % len(texts)]
                for ws in sockets:
                    await ws.send(text)
                frames += 1
                total += len(text)
            return {"frames": frames, "bytes": total}
        return asyncio.run_coroutine_threadsafe(send(), self.loop).result(seconds + 60)

    def close_all(self):
        async def close():
            sockets = list(self.sockets)
            await asyncio.gather(*(ws.close() for ws in sockets), return_exceptions=True)
            return len(sockets)
        return self.call(close())

    def count(self):
        async def count():
            return len(self.sockets)
        return self.call(count())


# --- control listener -------------------------------------------------------

def control_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, data=b""):
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/log":
                with state.lock:
                    with open(state.log_path, "rb") as f:
                        data = f.read()
                self.answer(200, data)
            elif self.path == "/sockets":
                self.answer(200, str(state.push.count()).encode())
            else:
                self.answer(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                self.answer(400, b"not JSON")
                return
            if self.path == "/queue":
                state.queue(body)
                self.answer(200, b"queued")
            elif self.path == "/account":
                with state.lock:
                    state.account = {"email": body.get("email", ""),
                                     "password": body.get("password", "")}
                self.answer(200, b"account")
            elif self.path == "/default":
                state.set_default(body)
                self.answer(200, b"default")
            elif self.path == "/reset":
                state.reset()
                self.answer(200, b"reset")
            elif self.path == "/release":
                state.release(body.get("name", ""))
                self.answer(200, b"released")
            elif self.path == "/dead":
                state.set_dead(body["prefix"], body.get("dead", True))
                self.answer(200, b"dead")
            elif self.path == "/script":
                with state.lock:
                    state.script = body.get("name", "default")
                self.answer(200, b"script")
            elif self.path == "/token":
                state.set_token(body.get("access_token"))
                self.answer(200, b"token")
            elif self.path == "/push":
                self.answer(200, str(state.push.push(body.get("text", ""))).encode())
            elif self.path == "/flood":
                result = state.push.flood(body.get("texts", []), float(body.get("seconds", 2)),
                                          int(body.get("count", 0)))
                self.answer(200, json.dumps(result).encode())
            elif self.path == "/close":
                self.answer(200, str(state.push.close_all()).encode())
            else:
                self.answer(404)

    return Handler


def exit_with_parent(parent):
    """A test program that crashed cannot send SIGTERM: end with it."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for certificates and the log")
    parser.add_argument("--keys", default=DEFAULT_KEYS, help="the cipher key data file")
    parser.add_argument("--capability-hex", default=CAPABILITY_HEX,
                        help="the team's feature bits that sign-in hands out")
    parser.add_argument("--cert-cache", help="folder where starts share today's certificates")
    parser.add_argument("--team-feature", action="append", default=[],
                        help="a feature of the team's feature set to turn on (repeatable)")
    args = parser.parse_args()
    globals()["CAPABILITY_HEX"] = args.capability_hex
    EXTRA_TEAM_FEATURES.extend(args.team_feature)
    os.makedirs(args.dir, exist_ok=True)
    try:
        if args.cert_cache:
            fingerprint, key_hash = certificates_from_cache(args.cert_cache, args.dir)
        else:
            fingerprint, key_hash = make_certificates(args.dir)
    except subprocess.CalledProcessError as e:
        sys.stderr.write("openssl failed: %s\n%s\n" % (e.cmd, (e.stderr or b"").decode()))
        sys.exit(1)
    state = State(os.path.join(args.dir, "requests.jsonl"), read_cipher_keys(args.keys))
    p = lambda name: os.path.join(args.dir, name)
    trusted_context = tls_context(p("server.pem"), p("server.key"))
    trusted = TlsServer(api_handler(state, "trusted"), trusted_context)
    untrusted = TlsServer(api_handler(state, "untrusted"),
                          tls_context(p("other.pem"), p("other.key")))
    control = Server(("127.0.0.1", 0), control_handler(state))
    state.rest_port = trusted.server_address[1]
    state.push = PushGateway(state, tls_context(p("server.pem"), p("server.key")))
    if not state.push.port:
        sys.stderr.write("push gateway did not start\n")
        sys.exit(1)
    servers = [trusted, untrusted, control]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    def stop(*_):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    print(json.dumps({"ready": True, "https": trusted.server_address[1],
                      "untrusted": untrusted.server_address[1], "push": state.push.port,
                      "control": control.server_address[1], "ca": p("ca.pem"),
                      "untrusted_ca": p("other-ca.pem"), "untrusted_pin": key_hash,
                      "untrusted_key_hash": "sha256//" + key_hash,
                      "untrusted_fingerprint": fingerprint, "log": state.log_path}),
          flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
