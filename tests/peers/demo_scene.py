#!/usr/bin/python3
"""The whole remote side of the program on 127.0.0.1, for the demo and the
end-to-end test: the cloud stand-in with one account and three computers in
two groups (one offline), and per online computer a relay double forwarding
to an agent double that streams a real H.264 clip and a 440 Hz tone.

Usage: demo_scene.py --dir DIR [--clip FILE] [--size WxH] [--fps N]
                     [--quic-bin DIR --p2p-certs DIR]
With --quic-bin (the folder of quic_peer and quic_rendezvous) and
--p2p-certs (their certificates: ca.pem, peer.pem, peer.key), the second
computer is reached over the QUIC path (rendezvous on 127.0.0.2, the peer on
127.0.0.3 forwarding to its agent), the first one over the relay. With
--usb-service (the QXUsb program), --usb-sim (the simulated-bus library),
--usb-vhci-lib (the fake virtual host controller library) and --usb-socket
(the abstract socket name where the program looks for its USB service),
this computer's USB service runs in stub mode on a simulated bus holding one
flash drive (usb_flash_drive.scenario), and the first computer's agent joins
its RemoteOP stream to a vhci-mode service of its own, whose scripted host
reads the redirected drive's descriptors. Makes the clip with ffmpeg (testsrc2, 1280x720 or --size, 30 fps or --fps,
libx264 baseline, three seconds) unless --clip names one that exists, starts every party on free ports,
writes DIR/ca-bundle.pem (every certificate authority of the scene) and
DIR/scene.json, prints the same JSON as one line and serves until SIGTERM,
SIGINT or its parent ends; every child is stopped on the way out.

scene.json: {"ready": true, "account": ..., "password": ..., "ca_bundle": path,
  "lookup_template": "https://127.0.0.1:<port>/gl%1", "cloud": {ready line of
  cloud_standin.py}, "clip": path, "computers": [{"name", "dev_uuid",
  "online", "group", "agent_control", "agent_capture", "relay_port", "path":
  "relay"|"quic", and for online computers "files_dir" (the sample folder
  the agent serves as drive C:, where uploads land too once the client
  closes them), "ftc_control" (the control port of its ftc_peer, with
  ftc_peer only), "ftc_staging" (where uploads wait until then)}, ...],
  "usb": {"socket",
  "computer", "vendor", "product", "serial", "stub_log", "vhci_log",
  "transcript"} (with the USB options),
  "pids": [the pid of every stand-in started]}
"""
import argparse
import json
import os
import random
import socket
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
API = "/api/varnek/v3"
ACCOUNT = "demo@example.com"
PASSWORD = "Demo-Password-1"

# name, device UUID, group (tag id), online
COMPUTERS = [
    ("Office Desktop", "demo-office-desktop", 1, True),
    ("Build Server", "demo-build-server", 1, True),
    ("Lab Laptop", "demo-lab-laptop", 2, False),
]
# What the service knows of each computer beyond the list: its own host
# name, system, addresses, note, logon, activity and sessions, and what the
# account may do with it. Times are UTC "yyyy-MM-dd HH:mm:ss", as the service
# sends them.
DETAILS = {
    "demo-office-desktop": {
        "host_name": "OFFICE-DESKTOP", "os_version": "Windows 11 Pro 23H2",
        "ip_addr": "203.0.113.10", "private_ip_addr": "192.168.10.21",
        "admin_note": "Reception desk; the label printer hangs off USB.",
        "logon": {"domain": "CORVANTIS", "user": "alice", "logon_now": True},
        "idle_time": 40, "online_since": "2025-03-03 07:58:12",
        "last_activity_at": "2025-03-03 09:14:55",
        "last_sessions": {"remote": {"connected_by": ACCOUNT,
                                     "connected_at": "2025-03-02 15:40:00", "duration": 1830}},
        "readonly": [],
    },
    "demo-build-server": {
        "host_name": "BUILD-SRV-01", "os_version": "Windows Server 2022 Datacenter",
        "ip_addr": "203.0.113.11", "private_ip_addr": "192.168.10.40",
        "admin_note": "Nightly builds run from 01:00 to 04:00.",
        "logon": {"domain": "", "user": "", "logon_now": False},
        "idle_time": 7260, "online_since": "2025-02-28 22:03:41",
        "last_activity_at": "2025-03-03 06:30:02",
        "last_sessions": {"file": {"connected_by": "ops@example.com",
                                   "connected_at": "2025-03-01 02:11:09", "duration": 305}},
        # The team keeps this one: the account may not delete it.
        "readonly": ["delete"],
    },
    "demo-lab-laptop": {
        "host_name": "LAB-LAPTOP", "os_version": "Windows 10 Pro 22H2",
        "ip_addr": "198.51.100.23", "private_ip_addr": "10.20.0.15",
        "admin_note": "",
        "logon": None,
        "idle_time": None, "online_since": "",
        "last_activity_at": "2025-03-01 18:05:27",
        "last_sessions": {},
        # Offline: nothing reaches it but a wake-up.
        "readonly": ["disconnect", "reboot", "upgrade"],
    },
}
GROUPS = [(1, "Office"), (2, "Lab")]
# The streamer answer's option bits: command channel (4), data channel (5),
# file transfer (14), data channel acknowledgements (15), chat (23).
STREAMER_OPTIONS = (1 << 4) | (1 << 5) | (1 << 14) | (1 << 15) | (1 << 23)

children = []
children_lock = threading.Lock()


def start(argv, **kwargs):
    # Standard input stays an open pipe: the relay double serves until it ends.
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True,
                         **kwargs)
    with children_lock:
        children.append(p)
    return p


# How long a child may take to say it is up. A child that dies ends the wait
# at once (its output ends); only one that hangs silently waits it out, so
# the limit is generous: a stand-in that makes certificates on a loaded
# machine took over 20 s.
START_LIMIT = 120


def read_line(p, needle, timeout=START_LIMIT):
    """The first stdout line of p holding needle (read on a thread, so a
    silent child cannot hang the scene)."""
    box = {}

    def read():
        for line in p.stdout:
            if needle in line:
                box["line"] = line.strip()
                return

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(timeout)
    if "line" not in box:
        raise RuntimeError("%s did not start" % p.args[:2])
    # Keep draining so the child never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return box["line"]


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    stop_all()


stopping = threading.Event()


def stop_all(*_, code=0):
    # A signal to the whole process group (Ctrl-C in a terminal, timeout(1))
    # comes on top of the one the parent sends: a second call while the first
    # holds children_lock would wait for itself for ever.
    if stopping.is_set():
        return
    stopping.set()
    with children_lock:
        procs = list(children)
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(3)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    os._exit(code)


def make_clip(path, size, fps):
    argv = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=%s:rate=%d" % (size, fps), "-t", "3", "-c:v", "libx264", "-profile:v",
            "baseline", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", str(fps),
            "-x264-params", "aud=1",
            "-f", "h264", path]
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def control(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def relay_interface(relay_port):
    return {"ip_addr": "127.0.0.1", "fqdn": "127.0.0.1", "port": relay_port,
            "relay_key_qxc": "Demo-Relay-Key-0123456789"}


def list_reply(computers):
    servers = []
    for c in computers:
        d = DETAILS[c["dev_uuid"]]
        entry = {"name": c["name"], "host_name": d["host_name"], "dev_uuid": c["dev_uuid"],
                 "online": c["online"], "connected": False, "os": 5,
                 "os_version": d["os_version"], "note": d["admin_note"],
                 "tag_ids": [c["group"]], "version": "3.8.0.0", "access_permission": 255,
                 "capability_hex": "FF"}
        if d["logon"] is not None:
            entry["os_logon_info"] = d["logon"]
        if c.get("relay_port"):
            entry["relay_interface"] = relay_interface(c["relay_port"])
        servers.append(entry)
    return {"result": 20200, "data": {
        "tags": [{"tag_id": t, "tag_name": n, "manageable": True} for t, n in GROUPS],
        "servers": servers, "shared_servers": []}}


def detail_reply(c):
    """The computer's own detail record (GET /servers/<uuid>): the lines of
    its settings window and the actions the account may take on it."""
    d = DETAILS[c["dev_uuid"]]
    info = {"name": c["name"], "host_name": d["host_name"], "version": "3.8.0.0",
            "os": "Windows", "os_version": d["os_version"], "spid": ACCOUNT,
            "online": c["online"], "shared": False, "sessions": {},
            "ip_addr": d["ip_addr"], "private_ip_addr": d["private_ip_addr"],
            "admin_note": d["admin_note"], "last_activity_at": d["last_activity_at"],
            "last_sessions": d["last_sessions"]}
    if c["online"]:
        info["online_since"] = d["online_since"]
    if d["idle_time"] is not None:
        info["idle_time"] = d["idle_time"]
    if d["logon"] is not None:
        info["os_logon_info"] = d["logon"]
    names = {"rename": "Rename", "note": "Note", "disconnect": "Disconnect",
             "wakeup": "Wake up", "delete": "Delete", "upgrade": "Update streamer"}
    actions = {key: {"name": name, "readonly": key in d["readonly"]}
               for key, name in names.items()}
    actions["reboot"] = {"name": "Reboot", "readonly": "reboot" in d["readonly"],
                         "options": [] if "reboot" in d["readonly"] else [
                             {"mode": 1, "name": "Restart streamer"},
                             {"mode": 2, "name": "Normal reboot"},
                             {"mode": 3, "name": "Safe-mode reboot"}]}
    return {"result": 20200, "data": {"info": info, "action": actions}}


# The streamer version a computer reports once it has taken an update.
UPDATED_VERSION = "3.8.1.0"


def follow_upgrades(log_path, control_port, computers):
    """What the service and the agent do with an "Update streamer" request:
    the service notes when it was asked ("update_requested_at", UTC as it
    writes times) and the agent, online and signed in to, takes the update
    and reports its new version in the computer's detail record from then
    on. Reads the cloud stand-in's request log as it grows."""
    by_uuid = {c["dev_uuid"]: c for c in computers}
    done = set()
    offset = 0
    while True:
        try:
            with open(log_path) as f:
                f.seek(offset)
                lines = f.readlines()
                offset = f.tell()
        except OSError:
            lines = []
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("method") != "PUT" or not entry.get("path", "").endswith("/qxc_action"):
                continue
            params = {pair[2]: pair[3] for pair in entry.get("query_pairs") or []}
            params.update(entry.get("form") or {})
            uuid = params.get("dev_uuid", "")
            c = by_uuid.get(uuid)
            if params.get("action_code") != "upgrade_qxs" or c is None or uuid in done:
                continue
            done.add(uuid)
            reply = detail_reply(c)
            reply["data"]["info"]["update_requested_at"] = time.strftime(
                "%Y-%m-%d %H:%M:%S", time.gmtime())
            if c["online"]:
                reply["data"]["info"]["version"] = UPDATED_VERSION
            control(control_port, "/default", {
                "method": "GET", "path": API + "/servers/" + uuid, "body": json.dumps(reply)})
        time.sleep(0.2)


def token_reply(c):
    # The computer as the service describes it with the token: the same host
    # name, note and logon as in the list, so the list reads the same after
    # a session.
    d = DETAILS[c["dev_uuid"]]
    server = {"name": c["name"], "host_name": d["host_name"], "dev_uuid": c["dev_uuid"],
              "version": "3.8.0.0", "pub_ip": "127.0.0.1", "port": c["relay_port"],
              "online": True, "os": 5, "note": d["admin_note"],
              "relay_interface": relay_interface(c["relay_port"])}
    if d["logon"] is not None:
        server["os_logon_info"] = d["logon"]
    return {"result": 20200, "data": {"service_token": {
        "token": "TOKEN-" + c["dev_uuid"], "category": 0, "status": True, "kind": 1,
        "info": {"name": "Demo token", "desc": "", "start_time": "2024-01-01T00:00:00Z",
                 "duration": 3600, "host_name": d["host_name"],
                 "credential": "CRED-" + c["dev_uuid"]},
        "aggregate_permission": c.get("aggregate_permission", "ff"),
        "server": server}}}


def handshake(c):
    relay = {"type": "relay", "fqdn": "127.0.0.1", "port": c["relay_port"],
             "relay_key_qxc": "Demo-Relay-Key-0123456789"}
    answer = {"relay_info": relay}
    auth_json = {"file64": 1, "displayCount": 1, "activeDisplayID": 1,
                 "fileSessionID": "fs-" + c["dev_uuid"], "sessionKey": "sk-" + c["dev_uuid"]}
    if c.get("usb"):
        auth_json["remoteUSB"] = 1
    if c.get("rendezvous_port"):
        answer["quic_info"] = {"version": 3, "server_host": "127.0.0.2",
                               "server_port": c["rendezvous_port"]}
    return {"account": ACCOUNT, "password": PASSWORD, "kind": 0,
            "multi_reply": {"reject": 0, "json": answer},
            "auth_replies": [{"type": 14, "result": 0, "options": STREAMER_OPTIONS,
                              "json": auth_json}]}


def start_quic(args, agent_port):
    """The remote computer's QUIC side forwarding to its agent, and the
    rendezvous server that turns the client's datagrams to it; the
    rendezvous port."""
    cert = os.path.join(args.p2p_certs, "peer.pem")
    key = os.path.join(args.p2p_certs, "peer.key")
    peer = start([os.path.join(args.quic_bin, "quic_peer"), "--mode", "peer", "--cert", cert,
                  "--key", key, "--forward", "127.0.0.1:%d" % agent_port])
    peer_addr = "127.0.0.3:" + read_line(peer, "PORT ").split("PORT ")[1]
    rendezvous = start([os.path.join(args.quic_bin, "quic_rendezvous"), "--cert", cert, "--key",
                        key, "--turn", "1", "--public", peer_addr, "--peer", peer_addr])
    return int(read_line(rendezvous, "PORT ").split("PORT ")[1])


# ---------------------------------------------------------------------------
# USB redirection: this computer's stub-mode service on a simulated bus with
# one flash drive, and the remote computer's vhci-mode service for its agent.
# ---------------------------------------------------------------------------

USB_SCENARIO = os.path.join(HERE, "usb_flash_drive.scenario")


def usb_wanted(args):
    return bool(args.usb_service and args.usb_sim and args.usb_vhci_lib and args.usb_socket)


def start_service(folder, binary, library, library_name, argv_tail, env):
    """A QXUsb of its own in `folder`, with its control library beside it (the
    service loads it from there); output goes to files, never to a pipe that
    nobody reads."""
    import shutil
    os.makedirs(folder, mode=0o700, exist_ok=True)
    shutil.copy(binary, os.path.join(folder, "QXUsb"))
    shutil.copy(library, os.path.join(folder, library_name))
    out = open(os.path.join(folder, "service.out"), "w")
    p = subprocess.Popen([os.path.join(folder, "QXUsb")] + argv_tail, cwd=folder,
                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                         env=dict(os.environ, **env))
    out.close()
    with children_lock:
        children.append(p)
    return p


def start_usb(args, d):
    """Both USB services; what the scene reports of them."""
    stub_dir = os.path.join(d, "usb-stub")
    vhci_dir = os.path.join(d, "usb-vhci")
    transcript = os.path.join(d, "usb-vhci-transcript.txt")
    vhci_socket = "teamline-demo-vhci-%d" % os.getpid()
    start_service(stub_dir, args.usb_service, args.usb_sim, "libQXUsbStubCtrl.so",
                  ["--mode", "stub", "--unix", args.usb_socket],
                  {"QXUSB_SIM_SCENARIO": USB_SCENARIO,
                   "QXUSB_SIM_RECORD": os.path.join(d, "usb-sim-record")})
    start_service(vhci_dir, args.usb_service, args.usb_vhci_lib, "libQXUsbVhciCtrl.so",
                  ["--mode", "vhci", "--unix", vhci_socket],
                  {"FAKEVHCI_TRANSCRIPT": transcript})
    return {"socket": args.usb_socket, "vhci_socket": vhci_socket,
            "vendor": "1209", "product": "7a01", "serial": "DEMO0123456789",
            "stub_log": os.path.join(stub_dir, "log", "QXUsbStub.log"),
            "vhci_log": os.path.join(vhci_dir, "log", "QXUsbVhci.log"),
            "transcript": transcript}


def usb_cloud_args(args):
    """The account's capability bits with device redirection (bit 23) beside
    the stand-in's usual ones, so that the session window offers it, and the
    team's "device_redirect" feature, so that Options lets the user start
    and enable the USB service that redirection needs."""
    if not usb_wanted(args):
        return []
    return ["--capability-hex", "0000000100800007", "--team-feature", "device_redirect"]


def usb_agent_args(c, usb):
    """The agent's options for the computer the drive is redirected to: its
    RemoteOP stream joined to the vhci-mode service, the session's file
    session id and key expected there, and redirection announced ready
    (status 8: ready, capability 1)."""
    if not usb or not c.get("usb"):
        return []
    return ["--usb-vhci", usb["vhci_socket"], "--remoteop-session-id", "fs-" + c["dev_uuid"],
            "--remoteop-key", "sk-" + c["dev_uuid"], "--usb-status", "8"]


def usb_after_relay(c):
    """The RemoteOP connection is asked for with "newSession" and goes
    through the computer's relay like the session itself."""
    if not c.get("usb"):
        return
    control(c["agent_control"], "/step", {
        "op": "new_session_answer", "type": "usbOp",
        "json": {"request": "newSession", "relay_info": {
            "fqdn": "127.0.0.1", "port": c["relay_port"],
            "relay_key_qxc": "Demo-Relay-Key-0123456789"}}})
# ---- Files: a sample folder per agent, served by the agent's file manager
# (fm_responder.py) as drive C:, and ftc_peer moving its files behind a
# relay double of its own, named in the agent's answer to the session's
# file-transfer connection request.
BIG_FILE = "big.bin"
BIG_FILE_SIZE = 20 * 1024 * 1024


def sample_folder(d, uuid):
    """Makes DIR/<uuid>-files: a few small files, a folder, and a 20 MiB
    file of non-repeating bytes from a generator seeded by the computer's
    id (the same bytes on every run)."""
    folder = os.path.join(d, uuid + "-files")
    os.makedirs(os.path.join(folder, "Photos"), mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "readme.txt"), "w") as f:
        f.write("Sample files of %s for the file window.\n" % uuid)
    with open(os.path.join(folder, "notes.md"), "w") as f:
        f.write("# Notes\n\n- copy me to this computer\n")
    with open(os.path.join(folder, "Photos", "holiday.txt"), "w") as f:
        f.write("a picture would be here\n")
    big = os.path.join(folder, BIG_FILE)
    if not os.path.exists(big) or os.path.getsize(big) != BIG_FILE_SIZE:
        data = random.Random(uuid).randbytes(BIG_FILE_SIZE)
        # A name of this process's own: scenes started together make the
        # same file side by side, and the last rename wins with equal bytes.
        part = "%s.%d.part" % (big, os.getpid())
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, big)
    return folder


def read_ports(p, names, timeout=START_LIMIT):
    """{name: port} from the child's first lines "NAME <port>"."""
    box = {}

    def read():
        for line in p.stdout:
            for n in names:
                if line.startswith(n + " "):
                    box[n] = int(line.split()[1])
            if len(box) == len(names):
                return

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(timeout)
    if len(box) != len(names):
        raise RuntimeError("%s did not start" % p.args[:1])
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return box


def ftc_command(port, obj):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((json.dumps(obj) + "\n").encode())
        return s.makefile().readline()


def start_files(args, d, c, agent_ready, cert, key):
    """ftc_peer serving (and taking uploads into) the computer's sample
    folder, reached through its own relay double; the agent answers the
    session's file-transfer connection request with that relay. Without
    ftc_peer (no test build) the file manager still browses."""
    ftc_bin = args.ftc_peer or os.path.join(args.quic_bin or "", "ftc_peer")
    if not os.path.exists(ftc_bin):
        return
    peer = start([ftc_bin, "--plain", "--cert", cert, "--key", key])
    ports = read_ports(peer, ["PORT", "CONTROL"])
    # Uploads are kept apart until the client closes them, as the agent
    # keeps them: a cancelled one, or one its session left unclosed, never
    # shows in the folder.
    staging = os.path.join(d, c["dev_uuid"] + "-uploads")
    os.makedirs(staging, mode=0o700, exist_ok=True)
    ftc_command(ports["CONTROL"], {"cmd": "files", "root": c["files_dir"],
                                   "sink": c["files_dir"], "staging": staging,
                                   "drivePaths": True})
    control(agent_ready["control"], "/step", {"op": "ftc_peer", "control": ports["CONTROL"]})
    script = os.path.join(d, c["dev_uuid"] + "-ftc-relay-script.json")
    with open(script, "w") as f:
        json.dump([{"after": "forward"}], f)
    relay = start([PYTHON, os.path.join(HERE, "relay_double.py"), "--mode", "tls", "--cert", cert,
                   "--key", key, "--script", script, "--record",
                   os.path.join(d, c["dev_uuid"] + "-ftc-relay.txt"), "--forward",
                   "127.0.0.1:%d" % ports["PORT"]])
    relay_port = int(read_line(relay, "PORT ").split("PORT ")[1])
    control(agent_ready["control"], "/step", {"op": "new_session_answer", "type": "fileOp", "json": {
        "request": "newSession", "relay_info": {
            "type": "relay", "fqdn": "127.0.0.1", "port": relay_port,
            "relay_key_qxc": "Demo-Ftc-Key-0123456789"}}})
    c.update({"ftc_control": ports["CONTROL"], "ftc_relay_port": relay_port,
              "ftc_staging": staging})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--clip", help="an H.264 clip (Annex B, access unit delimiters), made "
                    "there when it does not exist yet")
    ap.add_argument("--size", default="1280x720", help="the made clip's picture size")
    ap.add_argument("--fps", type=int, default=30, help="the made clip's (and stream's) rate")
    ap.add_argument("--quic-bin", help="folder of quic_peer and quic_rendezvous")
    ap.add_argument("--p2p-certs", help="folder of the peer-to-peer stand-ins' certificates")
    ap.add_argument("--usb-service", help="the QXUsb program")
    ap.add_argument("--usb-sim", help="the simulated-bus library (stub mode)")
    ap.add_argument("--usb-vhci-lib", help="the fake virtual host controller library")
    ap.add_argument("--usb-socket", help="abstract socket name the program's USB service "
                    "listens on")
    ap.add_argument("--ftc-peer", help="the ftc_peer program (default: in --quic-bin)")
    args = ap.parse_args()
    quic = bool(args.quic_bin and args.p2p_certs and
                os.path.exists(os.path.join(args.quic_bin, "quic_peer")) and
                os.path.exists(os.path.join(args.p2p_certs, "peer.pem")))
    signal.signal(signal.SIGTERM, stop_all)
    signal.signal(signal.SIGINT, stop_all)
    parent = os.getppid()
    threading.Thread(target=watch_parent, args=(parent,), daemon=True).start()
    os.umask(0o077)
    d = os.path.abspath(args.dir)
    os.makedirs(d, mode=0o700, exist_ok=True)
    try:
        clip = args.clip or os.path.join(d, "clip.h264")
        if not os.path.exists(clip):
            # Made next to its final name and renamed, so a clip that exists
            # is always whole (a run may keep it for the next one). The part
            # file is this process's own: scenes started together each make
            # one, and the last rename wins with an equal clip.
            part = "%s.%d.part" % (clip, os.getpid())
            make_clip(part, args.size, args.fps)
            os.replace(part, clip)

        cloud = start([PYTHON, os.path.join(HERE, "cloud_standin.py"), "--dir",
                       os.path.join(d, "cloud")] + usb_cloud_args(args))
        cloud_ready = json.loads(read_line(cloud, '"ready"'))
        cert = os.path.join(d, "cloud", "server.pem")
        key = os.path.join(d, "cloud", "server.key")

        usb = start_usb(args, d) if usb_wanted(args) else None

        computers = []
        for n, (name, uuid, group, online) in enumerate(COMPUTERS):
            c = {"name": name, "dev_uuid": uuid, "group": group, "online": online,
                 "path": "quic" if online and quic and n == 1 else "relay"}
            if usb and n == 0:
                # Remote USB on offer; bit 15 of its permission word lets the
                # user's own allow rules (the drive's class) apply.
                c.update({"usb": True, "aggregate_permission": "80ff"})
                usb["computer"] = uuid
            if online:
                capture = os.path.join(d, uuid + "-capture.jsonl")
                shake = os.path.join(d, uuid + "-handshake.json")
                c["files_dir"] = sample_folder(d, uuid)
                agent = start([PYTHON, os.path.join(HERE, "agent_double.py"), "--capture",
                               capture, "--handshake", shake, "--media", clip,
                               "--files", c["files_dir"]]
                              + usb_agent_args(c, usb),
                              env=dict(os.environ, DEMO_MEDIA_FPS=str(args.fps),
                                       DEMO_AGENT_NAME=name))
                ready = json.loads(read_line(agent, '"ready"'))
                script = os.path.join(d, uuid + "-relay-script.json")
                with open(script, "w") as f:
                    json.dump([{}, {"after": "forward"}], f)
                relay = start([PYTHON, os.path.join(HERE, "relay_double.py"), "--mode", "tls",
                               "--cert", cert, "--key", key, "--script", script, "--record",
                               os.path.join(d, uuid + "-relay.txt"), "--forward",
                               "127.0.0.1:%d" % ready["data"]])
                line = read_line(relay, "PORT ")
                c.update({"agent_control": ready["control"], "agent_capture": capture,
                          "relay_port": int(line.split("PORT ")[1])})
                usb_after_relay(c)
                if c["path"] == "quic":
                    c["rendezvous_port"] = start_quic(args, ready["data"])
                start_files(args, d, c, ready, cert, key)
                with open(shake, "w") as f:
                    json.dump(handshake(c), f)
            computers.append(c)

        control(cloud_ready["control"], "/default", {
            "method": "GET", "path": API + "/servers", "body": json.dumps(list_reply(computers))})
        # Only the demo account signs in.
        control(cloud_ready["control"], "/account", {"email": ACCOUNT, "password": PASSWORD})
        # No client update on offer: the demo is about the session.
        control(cloud_ready["control"], "/default", {
            "method": "GET", "path": API + "/check_update", "body": json.dumps({"result": 40416})})
        for c in computers:
            control(cloud_ready["control"], "/default", {
                "method": "GET", "path": API + "/servers/" + c["dev_uuid"],
                "body": json.dumps(detail_reply(c))})
            if c["online"]:
                control(cloud_ready["control"], "/default", {
                    "method": "GET", "path": API + "/service/" + c["dev_uuid"],
                    "body": json.dumps(token_reply(c))})
        threading.Thread(target=follow_upgrades, daemon=True, args=(
            os.path.join(d, "cloud", "requests.jsonl"), cloud_ready["control"], computers)).start()

        bundle = os.path.join(d, "ca-bundle.pem")
        with open(bundle, "w") as out, open(cloud_ready["ca"]) as ca:
            out.write(ca.read())
            if quic:
                with open(os.path.join(args.p2p_certs, "ca.pem")) as p2p:
                    out.write(p2p.read())
        scene = {"ready": True, "account": ACCOUNT, "password": PASSWORD, "ca_bundle": bundle,
                 "lookup_template": "https://127.0.0.1:%d/gl%%1" % cloud_ready["https"],
                 "lookup_template_alt": "https://127.0.0.1:%d/gl-alt%%1" % cloud_ready["https"],
                 "cloud": cloud_ready, "clip": clip, "computers": computers, "usb": usb,
                 "pids": [p.pid for p in children]}
        with open(os.path.join(d, "scene.json"), "w") as f:
            json.dump(scene, f, indent=1)
        print(json.dumps(scene), flush=True)
    except Exception as e:  # the scene is useless half-made: say why and stop it
        sys.stderr.write("demo scene: %s\n" % e)
        stop_all(code=1)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
