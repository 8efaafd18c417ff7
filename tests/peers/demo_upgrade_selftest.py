#!/usr/bin/python3
"""Checks what the demo scene's service does with an "Update streamer"
request, as the real service and agent do: the computer's detail record then
carries the time of the request and, for an online computer, the version the
agent updated to; an offline computer only has the request noted. Runs the
cloud stand-in and the scene's follower of its request log; talks to them
only with the standard library."""
import http.client
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo_scene  # noqa: E402
from cloud_standin_launch import CloudStandIn  # noqa: E402

API = "/api/varnek/v3"
WAIT_LIMIT = 60.0  # seconds; generous, the machine may be loaded


class DemoUpgradeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = CloudStandIn()
        cls.ready, cls.trust = cls.standin.ready, cls.standin.trust
        cls.computers = [{"name": name, "dev_uuid": uuid, "group": group, "online": online}
                         for name, uuid, group, online in demo_scene.COMPUTERS]
        for c in cls.computers:
            demo_scene.control(cls.ready["control"], "/default", {
                "method": "GET", "path": API + "/servers/" + c["dev_uuid"],
                "body": json.dumps(demo_scene.detail_reply(c))})
        threading.Thread(target=demo_scene.follow_upgrades, daemon=True, args=(
            os.path.join(cls.standin.folder, "requests.jsonl"), cls.ready["control"],
            cls.computers)).start()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def rest(self, method, target):
        c = http.client.HTTPSConnection("127.0.0.1", self.ready["https"], context=self.trust,
                                        timeout=20)
        c.request(method, target, headers={"Authorization": "Bearer AT-1"})
        r = c.getresponse()
        data = r.read().decode()
        c.close()
        self.assertEqual(r.status, 200, target)
        return json.loads(data)

    def info(self, uuid):
        return self.rest("GET", API + "/servers/" + uuid)["data"]["info"]

    def wait_for(self, uuid, condition):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            info = self.info(uuid)
            if condition(info):
                return info
            time.sleep(0.1)
        self.fail("no change in the detail of %s: %s" % (uuid, self.info(uuid)))

    def action(self, code, uuid):
        reply = self.rest("PUT", API + "/qxc_action?action_code=%s&dev_uuid=%s" % (code, uuid))
        self.assertEqual(reply["result"], 20200)

    def test_online_computer_reports_its_new_version(self):
        uuid = "demo-office-desktop"
        self.assertEqual(self.info(uuid)["version"], "3.8.0.0")
        self.assertNotIn("update_requested_at", self.info(uuid))
        self.action("upgrade_qxs", uuid)
        info = self.wait_for(uuid, lambda i: i.get("version") == demo_scene.UPDATED_VERSION)
        # The service's time format, UTC.
        self.assertRegex(info["update_requested_at"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertTrue(info["online"])

    def test_offline_computer_only_has_the_request_noted(self):
        uuid = "demo-lab-laptop"
        self.action("upgrade_qxs", uuid)
        info = self.wait_for(uuid, lambda i: "update_requested_at" in i)
        self.assertEqual(info["version"], "3.8.0.0")
        self.assertFalse(info["online"])

    def test_other_actions_change_nothing(self):
        uuid = "demo-build-server"
        before = self.info(uuid)
        self.action("rename_qxs", uuid)
        self.action("upgrade_qxs", uuid)
        after = self.wait_for(uuid, lambda i: "update_requested_at" in i)
        changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
        self.assertEqual(changed, {"update_requested_at", "version"})

if __name__ == "__main__":
    unittest.main(verbosity=2)
