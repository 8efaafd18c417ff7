"""Starts and stops the cloud stand-in for the Python tests that talk to it:
in a temporary folder of its own, its ready line read, a TLS context that
trusts its test CA."""
import json
import os
import signal
import ssl
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "cloud_standin.py")


class CloudStandIn:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen(["/usr/bin/python3", STANDIN, "--dir", self.tmp.name],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("stand-in did not start: " + self.proc.stderr.read().decode())
        self.ready = json.loads(line)
        self.trust = ssl.create_default_context(cafile=self.ready["ca"])

    @property
    def folder(self):
        return self.tmp.name

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()
