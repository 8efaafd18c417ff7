#!/usr/bin/python3
"""Checks the cloud stand-in itself: its TLS listeners, queued and default
replies, the request log (with the deciphered sign-in password) and the push
gateway. Talks to it only with the standard library, websockets and the
openssl program, never with the client's code."""
import asyncio
import base64
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import websockets.exceptions
import websockets.legacy.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cloud_standin_launch import CloudStandIn  # noqa: E402
STANDIN = os.path.join(HERE, "cloud_standin.py")
KEYS = os.path.join(HERE, "..", "..", "resources", "cipher_keys.txt")


def key_of(number):
    with open(KEYS) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] == str(number):
                return parts[2]
    raise KeyError(number)


def encipher(plain, key):
    """Base64 of AES-256-ECB with PKCS#7 padding, made by the openssl program."""
    out = subprocess.run(["/usr/bin/openssl", "enc", "-aes-256-ecb", "-K",
                          key.encode().hex()], input=plain.encode(), check=True,
                         capture_output=True).stdout
    return base64.b64encode(out).decode()


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = CloudStandIn()
        cls.tmp, cls.proc = cls.standin.tmp, cls.standin.proc
        cls.ready, cls.trust = cls.standin.ready, cls.standin.trust

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        self.control("POST", "/reset")

    # --- helpers ---

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ready["control"], timeout=20)
        c.request(method, path, body=json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = r.read()
        c.close()
        self.assertEqual(r.status, 200, path)
        return data.decode()

    def rest(self, method, target, body=None, headers=None, host="127.0.0.1", port=None,
             context=None):
        c = http.client.HTTPSConnection(host, port or self.ready["https"],
                                        context=context or self.trust, timeout=20)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data.decode()

    def log(self):
        return [json.loads(l) for l in self.control("GET", "/log").splitlines() if l]

    def queue(self, **reply):
        self.control("POST", "/queue", reply)

    # --- TLS ---

    def test_trusted_and_untrusted_listeners(self):
        status, _, _ = self.rest("GET", "/nowhere", host="localhost")
        self.assertEqual(status, 404)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.rest("GET", "/nowhere", port=self.ready["untrusted"])
        # The untrusted listener's certificate is the one the ready line describes.
        other = ssl.create_default_context(cafile=self.ready["untrusted_ca"])
        c = http.client.HTTPSConnection("127.0.0.1", self.ready["untrusted"], context=other,
                                        timeout=20)
        c.connect()
        der = c.sock.getpeercert(binary_form=True)
        c.close()
        self.assertEqual(hashlib.sha256(der).hexdigest(), self.ready["untrusted_fingerprint"])
        pub = subprocess.run(["/usr/bin/openssl", "x509", "-inform", "DER", "-pubkey", "-noout"],
                             input=der, check=True, capture_output=True).stdout
        pub = subprocess.run(["/usr/bin/openssl", "pkey", "-pubin", "-outform", "DER"],
                             input=pub, check=True, capture_output=True).stdout
        pin = base64.b64encode(hashlib.sha256(pub).digest()).decode()
        self.assertEqual(self.ready["untrusted_pin"], pin)
        self.assertEqual(self.ready["untrusted_key_hash"], "sha256//" + pin)
        entries = self.log()
        # A handshake without a request leaves no entry.
        self.assertEqual([(e["listener"], e["sni"]) for e in entries], [("trusted", "localhost")])
        status, _, _ = self.rest("GET", "/x", port=self.ready["untrusted"], context=other)
        self.assertEqual((status, self.log()[-1]["listener"], self.log()[-1]["sni"]),
                         (404, "untrusted", None))

    # --- queue and log ---

    def test_queued_replies_come_first_in_first_out_then_the_default(self):
        path = "/api/varnek/v3/client"
        self.queue(method="POST", path=path, status=500, body="boom",
                   headers=[["X-One", "1"], ["Content-Type", "text/html"]])
        self.queue(method="*", path=path, status=200, body='{"result":41403}')
        answers = [self.rest("POST", path, body="a=1") for _ in range(3)]
        self.assertEqual(answers[0][0], 500)
        self.assertEqual(answers[0][1]["X-One"], "1")
        self.assertEqual(answers[0][1]["Content-Type"], "text/html")
        self.assertEqual(answers[0][2], "boom")
        self.assertEqual(answers[1][2], '{"result":41403}')
        self.assertEqual(json.loads(answers[2][2]), {"result": 20200})
        # A queued reply is taken by its own method only.
        self.queue(method="GET", path=path, status=418, body="")
        self.assertEqual(self.rest("POST", path, body="a=1")[0], 200)
        self.assertEqual(self.rest("GET", path)[0], 418)

    def test_a_set_default_reply_stays_until_reset_behind_queued_ones(self):
        path = "/api/varnek/v3/set-only"  # a route without a reply of its own
        self.assertEqual(self.rest("GET", path)[0], 404)
        self.control("POST", "/default", {"method": "GET", "path": path, "body": '{"a":1}'})
        self.queue(method="GET", path=path, status=503, body="busy")
        answers = [self.rest("GET", path + "?x=1") for _ in range(3)]
        self.assertEqual([a[0] for a in answers], [503, 200, 200])
        self.assertEqual(answers[2][2], '{"a":1}')
        # Only that method; a reset forgets it.
        self.assertEqual(self.rest("POST", path)[0], 404)
        self.control("POST", "/reset")
        self.assertEqual(self.rest("GET", path)[0], 404)

    def test_a_set_account_refuses_other_credentials(self):
        def sign_in(email, password):
            return self.sign_in(email=email, password=encipher(password, key_of(6)), auth_i="6",
                                auth_m="E1")["result"]

        self.assertEqual(sign_in("a@example.com", "anything"), 20200)
        self.control("POST", "/account", {"email": "a@example.com", "password": "Right-1"})
        self.assertEqual(sign_in("a@example.com", "Right-1"), 20200)
        self.assertEqual(sign_in("a@example.com", "Wrong-1"), 41401)
        self.assertEqual(sign_in("b@example.com", "Right-1"), 41401)

    def test_unknown_route_is_404_without_body(self):
        for method, target in [("GET", "/api/varnek/v3/nothing"), ("PUT", "/gl/api/v2/echo/1"),
                               ("POST", "/api/varnek/v3/features")]:
            status, headers, body = self.rest(method, target)
            self.assertEqual((status, body), (404, ""), target)

    def test_delay_and_dropped_connection(self):
        self.queue(path="/slow", status=200, body="{}", delay=0.5)
        start = time.monotonic()
        self.assertEqual(self.rest("GET", "/slow")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.queue(path="/drop", drop=True)
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.rest("GET", "/drop")

    def test_a_held_reply_waits_for_its_release_and_a_star_path_fits_beneath(self):
        self.queue(method="GET", path="/gl-x/api/v1/echo/*", status=200, body='{"held":1}',
                   hold="probe")
        answers = []
        waiter = threading.Thread(
            target=lambda: answers.append(self.rest("GET", "/gl-x/api/v1/echo/12345")))
        waiter.start()
        # The request has arrived and is held until the release.
        deadline = time.monotonic() + 20
        while not self.log() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([e["path"] for e in self.log()], ["/gl-x/api/v1/echo/12345"])
        self.assertEqual(answers, [])
        self.control("POST", "/release", {"name": "probe"})
        waiter.join(20)
        self.assertEqual([(a[0], a[2]) for a in answers], [(200, '{"held":1}')])
        # Taken once: the next probe gets the generation's own reply.
        self.assertEqual(self.rest("GET", "/gl-x/api/v1/echo/2")[2], '{"result": 20200}')

    def test_log_keeps_order_raw_and_decoded_forms(self):
        target = "/api/varnek/v3/team?b=2&a=x%2By+z&a=%40&empty=&flag"
        self.rest("GET", target, headers={"X-B": "1", "Authorization": "Bearer AT-1",
                                           "X-A": "2"})
        self.rest("POST", "/api/varnek/v3/refresh_token", body="email=a%40b.c&n=1&n=2",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        # PUT and DELETE without a body or a length are accepted.
        for method in ("PUT", "DELETE"):
            c = http.client.HTTPSConnection("127.0.0.1", self.ready["https"],
                                            context=self.trust, timeout=20)
            c.putrequest(method, "/api/varnek/v3/no_route/UUID-1")
            c.endheaders()
            self.assertEqual(c.getresponse().status, 404)
            c.close()
        team, refresh, put, delete = self.log()
        self.assertEqual(team["target"], target)
        self.assertEqual(team["path"], "/api/varnek/v3/team")
        self.assertEqual(team["query_pairs"], [["b", "2", "b", "2"],
                                               ["a", "x%2By+z", "a", "x+y z"],
                                               ["a", "%40", "a", "@"],
                                               ["empty", "", "empty", ""],
                                               ["flag", "", "flag", ""]])
        names = [h[0] for h in team["headers"]]
        self.assertLess(names.index("X-B"), names.index("Authorization"))
        self.assertLess(names.index("Authorization"), names.index("X-A"))
        self.assertEqual(refresh["form"], {"email": "a@b.c", "n": "2"})
        self.assertEqual(refresh["form_pairs"][0], ["email", "a%40b.c", "email", "a@b.c"])
        self.assertEqual(refresh["body"], "email=a%40b.c&n=1&n=2")
        for entry, method in ((put, "PUT"), (delete, "DELETE")):
            self.assertEqual(entry["method"], method)
            self.assertEqual((entry["body_length"], entry["has_length"]), (0, False))
        self.control("POST", "/reset")
        self.assertEqual(self.log(), [])

    def test_multipart_parts_keep_their_bytes(self):
        data = bytes(range(256)) + b"\r\n--not-a-boundary"
        boundary = "XyZ123"
        body = (b"--" + boundary.encode() + b"\r\n"
                b'Content-Disposition: form-data; name="session_code"\r\n\r\n'
                b"@/etc/passwd\r\n"
                b"--" + boundary.encode() + b"\r\n"
                b'Content-Disposition: form-data; name="logfiles[]"; filename="a b.zip"\r\n'
                b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n"
                b"--" + boundary.encode() + b"--\r\n")
        self.rest("POST", "/upload", body=body,
                  headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        parts = self.log()[0]["multipart"]
        self.assertEqual([(p["name"], p["filename"]) for p in parts],
                         [("session_code", None), ("logfiles[]", "a b.zip")])
        self.assertEqual(parts[0]["text"], "@/etc/passwd")
        self.assertEqual(base64.b64decode(parts[1]["data"]), data)

    # --- sign-in ---

    def sign_in(self, **params):
        query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
        status, _, body = self.rest("PUT", "/api/varnek/v3/user/verify?" + query)
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_sign_in_password_is_deciphered_under_the_numbered_key(self):
        cases = [(6, "pa ss+wörd/=", "pa ss+wörd/="),      # table A
                 (100, "x" * 16, "x" * 16),                # table B, a whole extra block
                 (6, None, None),                          # enciphered under another key
                 (77, "secret", None),                     # no such key number
                 ]
        for number, plain, expected in cases:
            with self.subTest(number=number, plain=plain):
                self.control("POST", "/reset")
                key = key_of(9) if plain is None or number == 77 else key_of(number)
                text = encipher(plain if plain is not None else "other key", key)
                self.sign_in(email="a@b.c", password=text, auth_i=str(number), auth_m="E2")
                entry = self.log()[0]
                self.assertEqual(entry["password"], expected)
                if expected is None:
                    self.assertTrue(entry["password_error"])

    def test_password_with_an_unencoded_plus_is_not_deciphered(self):
        # "+" in a query means a space: a client that leaves Base64's "+"
        # unencoded must not pass.
        plain = next(p for p in ("pw%d" % i for i in range(1000))
                     if "+" in encipher(p, key_of(6)))
        text = encipher(plain, key_of(6))
        self.rest("PUT", "/api/varnek/v3/user/verify?auth_i=6&password=" + text)
        self.rest("PUT", "/api/varnek/v3/user/verify?auth_i=6&password="
                  + urllib.parse.quote(text, safe=""))
        raw, encoded = self.log()
        self.assertIsNone(raw["password"])
        self.assertEqual(encoded["password"], plain)

    def test_single_sign_on_token_is_logged_as_sent(self):
        self.sign_in(email="a@b.c", password="xauth-token", auth_m="sso")
        self.assertEqual(self.log()[0]["password"], "xauth-token")

    def test_sign_in_routes_and_scripts(self):
        reply = self.sign_in(email="a@b.c", password="x", auth_i="6")
        tokens = reply["data"]["user"]["auth_tokens"]
        self.assertEqual((reply["result"], tokens["access_token"], tokens["refresh_token"],
                          tokens["access_token_ttl"], tokens["refresh_token_ttl"]),
                         (20200, "AT-1", "RT-1", 3600, 86400))
        self.assertIn("qxc_capability_hex", reply["data"]["backend_info"])
        renewed = self.sign_in(auto_login="1", refresh_token="RT-1")
        self.assertEqual(renewed["data"]["user"]["auth_tokens"]["access_token"], "AT-2")
        self.assertEqual(renewed["data"]["user"]["auth_tokens"]["refresh_token"], "RT-2")
        self.assertEqual(self.sign_in(auto_login="1", refresh_token="RT-bad")["result"], 41406)

        self.control("POST", "/script", {"name": "two_step"})
        first = self.sign_in(email="a@b.c", password="x", security_method="0",
                             security_code="", security_trust="0")
        self.assertEqual(first["result"], 41405)
        self.assertIs(first["commands"]["two_step_verification"], True)
        self.assertEqual(first["messages"], ["Enter the code we sent"])
        wrong = self.sign_in(email="a@b.c", password="x", security_method="1",
                             security_code="000000")
        self.assertEqual((wrong["result"], wrong["messages"]), (41401, ["Wrong code"]))
        right = self.sign_in(email="a@b.c", password="x", security_method="1",
                             security_code="123456", security_trust="1")
        self.assertEqual(right["result"], 20200)

    def test_other_default_routes(self):
        base = "/api/varnek/v3"
        cases = [("POST", base + "/client", lambda d: d == {"result": 20200}),
                 ("GET", base + "/features?dev_uuid=U",
                  lambda d: "feature_set" in d["data"]["teamline_team"]),
                 ("GET", base + "/user/preference", lambda d: d["result"] == 20200),
                 ("POST", base + "/refresh_token",
                  lambda d: d["data"] == {"access_token": "AT-2", "access_token_ttl": 3600}),
                 ("GET", base + "/team?", lambda d: "teamline_team" in d["data"])]
        for method, target, check in cases:
            status, _, body = self.rest(method, target, body="" if method == "POST" else None)
            self.assertEqual(status, 200, target)
            self.assertTrue(check(json.loads(body)), target)

    def test_routes_that_end_in_an_identifier(self):
        base = "/api/varnek/v3"
        # The identifier is decoded; an empty last segment still matches.
        status, _, body = self.rest("GET", base + "/service/SH%2F1?category=3")
        self.assertEqual(status, 200)
        token = json.loads(body)["data"]["service_token"]
        self.assertEqual(token["info"]["credential"], "CRED-SH/1")
        status, _, body = self.rest("GET", base + "/service/?category=4")
        self.assertEqual(json.loads(body)["data"]["service_token"]["info"]["credential"], "CRED-")
        # Invitation templates change only when the id is known.
        status, _, body = self.rest("DELETE", base + "/qap_invitation/99")
        self.assertEqual(json.loads(body)["result"], 40404)
        status, _, body = self.rest("DELETE", base + "/qap_invitation/1")
        self.assertEqual(json.loads(body)["result"], 20200)
        status, _, body = self.rest("DELETE", base + "/qap_invitation/1")
        self.assertEqual(json.loads(body)["result"], 40404)
        # A path below the identifier is no route.
        status, _, _ = self.rest("GET", base + "/service/A/B")
        self.assertEqual(status, 404)

    def test_lookup_generations_and_dead_ones(self):
        port = self.ready["https"]
        for prefix in ("/gl", "/gl-g3", "/gl-g4"):
            self.assertEqual(json.loads(self.rest("GET", prefix + "/api/v1/echo/123")[2]),
                             {"result": 20200})
            regions = json.loads(self.rest("GET", prefix + "/api/v1/regions?dev_uuid=U")[2])
            self.assertEqual([(r["region_code"], r["fqdn"]["api"], r["fqdn"]["tracking_cas"])
                              for r in regions["data"]["regions"]],
                             [(c, "127.0.0.1:%d" % port, "127.0.0.1:%d" % port)
                              for c in ("US", "EU")])
            lookup = json.loads(self.rest("GET", prefix + "/api/v1/lookup?purpose=signin")[2])
            self.assertEqual(lookup["data"]["recommended_region"], "US")
        self.control("POST", "/dead", {"prefix": "/gl-g3"})
        status, _, body = self.rest("GET", "/gl-g3/api/v1/echo/5")
        self.assertEqual((status, json.loads(body)["result"]), (503, 50300))
        self.assertEqual(self.rest("GET", "/gl-g4/api/v1/echo/5")[0], 200)
        self.assertEqual(self.rest("GET", "/gl/api/v1/echo/5")[0], 200)
        self.control("POST", "/dead", {"prefix": "/gl-g3", "dead": False})
        self.assertEqual(self.rest("GET", "/gl-g3/api/v1/echo/5")[0], 200)

    # --- push gateway ---

    def push_connect(self, headers, subprotocols=("gateway.example",)):
        return websockets.legacy.client.connect(
            "wss://127.0.0.1:%d/" % self.ready["push"], ssl=self.trust,
            extra_headers=headers, subprotocols=list(subprotocols), open_timeout=20,
            user_agent_header=None)

    def test_push_gateway_checks_the_upgrade_headers(self):
        self.sign_in(email="a@b.c", password="x")  # hands out AT-1
        good = [("User-Agent", "Teamline/3.8.0.0"), ("X-VN-DevUUID", "U-1"),
                ("Authorization", "Bearer AT-1")]
        bad_cases = [good[1:], [good[0], good[2]], good[:2],
                     good[:2] + [("Authorization", "Bearer AT-2")]]

        async def attempt(headers):
            try:
                async with self.push_connect(headers):
                    return True
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code

        for headers in bad_cases:
            with self.subTest(headers=headers):
                self.assertEqual(asyncio.run(attempt(headers)), 401)
        self.assertIs(asyncio.run(attempt(good)), True)
        handshakes = [e for e in self.log() if e["listener"] == "push"]
        self.assertEqual([e["accepted"] for e in handshakes], [False] * 4 + [True])
        # Renewal moves the accepted token on.
        self.rest("POST", "/api/varnek/v3/refresh_token", body="")
        self.assertEqual(asyncio.run(attempt(good)), 401)

    def test_push_gateway_echoes_pushes_and_closes(self):
        self.control("POST", "/token", {"access_token": "AT-9"})
        headers = [("User-Agent", "UA"), ("X-VN-DevUUID", "U"), ("Authorization", "Bearer AT-9")]

        async def session():
            async with self.push_connect(headers) as ws:
                self.assertEqual(ws.subprotocol, "gateway.example")
                await asyncio.wait_for(await ws.ping(), 10)
                loop = asyncio.get_running_loop()
                count = await loop.run_in_executor(
                    None, self.control, "POST", "/push", {"text": '{"dev_uuid":"U"}'})
                self.assertEqual(count, "1")
                self.assertEqual(await asyncio.wait_for(ws.recv(), 10), '{"dev_uuid":"U"}')
                closed = await loop.run_in_executor(None, self.control, "POST", "/close")
                self.assertEqual(closed, "1")
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)

        asyncio.run(session())
        # The closed socket is gone from the gateway's set.
        deadline = time.monotonic() + 10
        while self.control("GET", "/sockets") != "0" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.control("GET", "/sockets"), "0")


if __name__ == "__main__":
    unittest.main()
