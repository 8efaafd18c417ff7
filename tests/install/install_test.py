#!/usr/bin/python3
"""Installs the built tree the way users get it and checks what lands.

  install_test.py <build folder> <source folder>

Two installs from the existing build (nothing is rebuilt):
- the package's layout: `cmake --install --prefix /usr` into a DESTDIR;
- a runnable one: `cmake --install --prefix <temporary folder>`, where the
  program, the service and the library are started and loaded from where
  they were installed, and the USB unit's own command line is run.
When cpack and dpkg-deb are present, the Debian package is made from the same
build into a temporary folder and its control fields and files are checked
against the DESTDIR install.
"""

import ctypes
import os
import re
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
SOURCE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
WAIT_LIMIT = 60.0  # seconds; generous, the machine may be loaded

APP_SUBDIR = "lib/corvantis-teamline"
UNITS = {"QXUsb.service": "QXUsb", "QXUsbOp.service": "QXUsbOp"}


def run(argv, env=None, timeout=600, check=True, cwd=None):
    proc = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    text = proc.stdout.decode("utf-8", "replace")
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(argv), proc.returncode, text))
    return proc.returncode, text


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def link_schemes():
    """The schemes as the program's own constants list them."""
    with open(os.path.join(SOURCE, "src/common/LaunchLinkKeys.h")) as header:
        text = header.read()
    body = re.search(r"kUriSchemeList\s*=\s*\{(.*?)\};", text, re.S).group(1)
    return re.findall(r'"([^"]+)"', body)


def read_ini(path):
    """Sections of a unit file or desktop entry: {section: [(key, value)]}."""
    sections, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), [])
                continue
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def values(section, key):
    return [v for k, v in section if k == key]


def tree_entries(root):
    """Every path below root (files, links, folders), as "./..." names."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add("./" + os.path.relpath(os.path.join(folder, name), root))
    return found


def usb_packet(ptype, payload):
    return struct.pack("<BI", ptype, len(payload)) + payload


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise AssertionError("service closed the socket")
        data += chunk
    return data


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="teamline-install.")
        os.chmod(cls.work, 0o700)
        cls.destdir = os.path.join(cls.work, "destdir")
        # A blank in the runnable prefix: the units and the entry must quote it.
        cls.prefix = os.path.join(cls.work, "run prefix")
        env = dict(os.environ, DESTDIR=cls.destdir)
        run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=env)
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix], env=env)
        cls.usr = os.path.join(cls.destdir, "usr")
        cls.version = cache_value("CMAKE_PROJECT_VERSION")
        cls.children = []

    @classmethod
    def tearDownClass(cls):
        for child in cls.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            child.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    # The layout the program and the service look for.
    def test_layout_of_the_installed_tree(self):
        app = os.path.join(self.usr, APP_SUBDIR)
        executables = ["corvantis-teamline", "lib/QXUsb/QXUsb", "lib/QXUsb/QXUsbOp",
                       "script/gather-system-info.sh"]
        for name in executables:
            path = os.path.join(app, name)
            with self.subTest(path=name):
                self.assertTrue(os.path.isfile(path), path)
                self.assertTrue(os.stat(path).st_mode & stat.S_IXOTH, path)
        for name in ["lib/QXUsb/libQXUsbStubCtrl.so", "lib/legacy/legacy.cnf"]:
            with self.subTest(path=name):
                self.assertTrue(os.path.isfile(os.path.join(app, name)))
        # The command on PATH leads to the program in its folder.
        command = os.path.join(self.usr, "bin/corvantis-teamline")
        self.assertTrue(os.path.islink(command))
        self.assertEqual(os.path.realpath(command),
                         os.path.realpath(os.path.join(app, "corvantis-teamline")))
        # The legacy provider is the system's module, linked beside its
        # configuration; under /usr, where the system's module is too, the
        # link is relative (it is read here outside DESTDIR).
        module = os.path.join(app, "lib/legacy/legacy.so")
        self.assertTrue(os.path.islink(module))
        target = os.readlink(module)
        self.assertFalse(os.path.isabs(target), target)
        resolved = os.path.normpath(os.path.join("/usr", APP_SUBDIR, "lib/legacy", target))
        self.assertTrue(os.path.isfile(resolved), resolved)
        # The service's log and dump folders exist, as its unit allows it to
        # write only there.
        for folder, mode in (("log", 0o2774), ("dump", 0o770)):
            path = os.path.join(app, "lib/QXUsb", folder)
            with self.subTest(folder=folder):
                self.assertTrue(os.path.isdir(path))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
        for name in ["lib/systemd/system/QXUsb.service", "lib/systemd/system/QXUsbOp.service",
                     "share/applications/corvantis-teamline.desktop",
                     "share/icons/hicolor/scalable/apps/corvantis-teamline.svg"]:
            with self.subTest(path=name):
                self.assertTrue(os.path.isfile(os.path.join(self.usr, name)))

    def check_unit(self, unit_path, app_dir, service_name):
        unit = read_ini(unit_path)
        service = unit["Service"]
        exec_start = values(service, "ExecStart")
        self.assertEqual(len(exec_start), 1)
        argv = shlex.split(exec_start[0])
        expected_path = os.path.join(app_dir, "lib/QXUsb", service_name)
        self.assertEqual(argv[0], expected_path)
        options = dict(zip(argv[1::2], argv[2::2]))
        self.assertEqual(options.get("--mode"), "stub")
        # The socket name is the one the program computes: its own folder,
        # "/lib/QXUsb/" and the edition's service name.
        self.assertEqual(options.get("--unix"), app_dir + "/lib/QXUsb/" + service_name)
        self.assertEqual(values(service, "Restart"), ["on-failure"])
        self.assertEqual(values(unit["Install"], "WantedBy"), ["multi-user.target"])
        # Root without root's capabilities but the one it explains.
        self.assertEqual(values(service, "CapabilityBoundingSet"), ["CAP_SYS_PTRACE"])
        return argv

    def test_units_start_the_service_the_program_connects_to(self):
        for unit, name in UNITS.items():
            with self.subTest(unit=unit):
                self.check_unit(os.path.join(self.usr, "lib/systemd/system", unit),
                                "/usr/" + APP_SUBDIR, name)
                self.check_unit(os.path.join(self.prefix, "lib/systemd/system", unit),
                                os.path.join(self.prefix, APP_SUBDIR), name)

    def test_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed: units not verified")
        units = [os.path.join(self.prefix, "lib/systemd/system", u) for u in UNITS]
        # The runnable install: its units name programs that exist.
        code, text = run([analyze, "verify"] + units, check=False)
        self.assertEqual(code, 0, text)
        self.assertNotIn("Unknown", text)
        self.assertNotIn("Ignoring", text)

    def test_desktop_entry(self):
        path = os.path.join(self.usr, "share/applications/corvantis-teamline.desktop")
        entry = read_ini(path)["Desktop Entry"]
        self.assertEqual(values(entry, "Name"), ["Corvantis Teamline"])
        self.assertEqual(values(entry, "Icon"), ["corvantis-teamline"])
        exec_line = values(entry, "Exec")[0]
        self.assertEqual(shlex.split(exec_line), ["/usr/bin/corvantis-teamline", "%u"])
        run_path = os.path.join(self.prefix, "share/applications/corvantis-teamline.desktop")
        run_entry = read_ini(run_path)["Desktop Entry"]
        self.assertEqual(shlex.split(values(run_entry, "Exec")[0]),
                         [os.path.join(self.prefix, "bin/corvantis-teamline"), "%u"])
        self.assertEqual(set(values(entry, "Categories")[0].rstrip(";").split(";")),
                         {"Network", "RemoteAccess"})
        mime = values(entry, "MimeType")[0].rstrip(";").split(";")
        schemes = link_schemes()
        self.assertEqual(len(schemes), 2)
        self.assertEqual(mime, ["x-scheme-handler/" + s for s in schemes])
        validate = shutil.which("desktop-file-validate")
        if not validate:
            self.skipTest("desktop-file-validate is not installed: entry not validated")
        for entry_path in (path, run_path):
            code, text = run([validate, entry_path], check=False)
            self.assertEqual((code, text.strip()), (0, ""))

    # Started from where they were installed.
    def test_program_answers_version_from_the_installed_tree(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        code, text = run([os.path.join(self.prefix, "bin/corvantis-teamline"), "version"],
                         env=env, timeout=120, check=False)
        self.assertEqual(code, 0, text)
        self.assertIn("Corvantis Teamline v" + self.version, text)

    def test_service_answers_help_from_the_installed_tree(self):
        service = os.path.join(self.prefix, APP_SUBDIR, "lib/QXUsb/QXUsb")
        code, text = run([service, "--help"], timeout=60, check=False)
        self.assertEqual(code, 0, text)
        self.assertIn("--mode <vhci|stub>", text)
        self.assertIn("--unix <path>", text)

    def test_library_loads_with_its_interface(self):
        if cache_value("SANITIZE"):
            self.skipTest("a sanitizer build's library loads only into a sanitized process "
                          "(the service's run loads it)")
        library = ctypes.CDLL(os.path.join(self.prefix, APP_SUBDIR,
                                           "lib/QXUsb/libQXUsbStubCtrl.so"))
        for name in ["QxuscInit", "QxuscDeviceChanged", "QxuscGetDeviceList", "QxuscAttach",
                     "QxuscDetach", "QxuscHandleDeviceMsg", "QxuscRelease"]:
            with self.subTest(symbol=name):
                self.assertTrue(hasattr(library, name))

    def test_unit_command_line_serves_the_programs_socket(self):
        """Runs QXUsb.service's own ExecStart and asks it for a ping on the
        socket name the program computes from its own folder."""
        app_dir = os.path.join(self.prefix, APP_SUBDIR)
        argv = self.check_unit(os.path.join(self.prefix, "lib/systemd/system/QXUsb.service"),
                               app_dir, "QXUsb")
        program_dir = os.path.dirname(os.path.realpath(
            os.path.join(self.prefix, "bin/corvantis-teamline")))
        name = program_dir + "/lib/QXUsb/QXUsb"
        service = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.children.append(service)
        sock = None
        deadline = time.monotonic() + WAIT_LIMIT
        while sock is None:
            self.assertIsNone(service.poll(), "the service ended: %s" %
                              (service.stdout.read().decode("utf-8", "replace")
                               if service.poll() is not None else ""))
            candidate = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                candidate.connect("\0" + name)
                sock = candidate
            except OSError:
                candidate.close()
                self.assertLess(time.monotonic(), deadline, "no socket named " + name)
                time.sleep(0.05)
        sock.settimeout(WAIT_LIMIT)
        with sock:
            sock.sendall(usb_packet(2, b'{"cmd":1}\0'))
            while True:
                ptype, length = struct.unpack("<BI", recv_exact(sock, 5))
                if ptype == 1:  # a greeting carries no payload
                    continue
                payload = recv_exact(sock, length)
                if ptype == 2 and b'"cmd":-1' in payload.replace(b" ", b""):
                    break
        service.send_signal(2)
        service.wait(timeout=WAIT_LIMIT)
        self.assertEqual(service.returncode, 0)
        # It logged beside itself, in the folder its unit lets it write.
        self.assertTrue(os.path.isfile(os.path.join(app_dir, "lib/QXUsb/log/QXUsbStub.log")))

    # The Debian package.
    def test_debian_package(self):
        cpack = shutil.which("cpack")
        dpkg_deb = shutil.which("dpkg-deb")
        if not cpack or not dpkg_deb:
            self.skipTest("cpack or dpkg-deb is not installed: no package made")
        out = os.path.join(self.work, "package")
        # gzip instead of the package's xz: the same contents in a third of
        # the CPU time, and the contents are what is checked.
        run([cpack, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
             "-B", out, "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"], timeout=900)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])

        _, info = run([dpkg_deb, "-I", deb])
        print(info)
        fields = {}
        for field in ["Package", "Version", "Architecture", "Depends", "Recommends",
                      "Maintainer", "Section"]:
            fields[field] = run([dpkg_deb, "-f", deb, field])[1].strip()
        self.assertEqual(fields["Package"], "corvantis-teamline")
        self.assertEqual(fields["Version"], self.version)
        self.assertEqual(fields["Architecture"],
                         run(["dpkg", "--print-architecture"])[1].strip())
        self.assertTrue(fields["Maintainer"])
        depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
        # Named ones and the ones dpkg-shlibdeps found in the binaries.
        for name in ["curl", "libavcodec59", "libavutil57", "libswscale6",
                     "libc6", "libqt5widgets5", "libssl3"]:
            with self.subTest(depends=name):
                self.assertIn(name, depends)
        # tar is essential: every Debian system has it.
        self.assertNotIn("tar", depends)
        recommends = fields["Recommends"]
        for name in ["evince", "xdotool", "policykit-1", "zenity", "rsync",
                     "x11-xserver-utils", "xinput"]:
            with self.subTest(recommends=name):
                self.assertIn(name, recommends)

        # The package holds exactly the tree `cmake --install` lays out.
        _, listing = run([dpkg_deb, "-c", deb])
        entries = set()
        for line in listing.splitlines():
            parts = line.split(None, 5)
            self.assertEqual(parts[1], "root/root", line)
            name = parts[5].split(" -> ")[0].split(" link to ")[0].rstrip("/")
            if name != ".":
                entries.add(name)
        installed = tree_entries(self.destdir)
        self.assertEqual(entries, installed)
        for name in ["./usr/lib/corvantis-teamline/corvantis-teamline",
                     "./usr/lib/corvantis-teamline/lib/QXUsb/QXUsb",
                     "./usr/lib/corvantis-teamline/lib/QXUsb/libQXUsbStubCtrl.so",
                     "./usr/lib/systemd/system/QXUsb.service",
                     "./usr/lib/systemd/system/QXUsbOp.service",
                     "./usr/share/applications/corvantis-teamline.desktop",
                     # What Debian asks of a package: the copyright file, the
                     # changelog, the manual page of the command on PATH.
                     "./usr/share/doc/corvantis-teamline/copyright",
                     "./usr/share/doc/corvantis-teamline/changelog.gz",
                     "./usr/share/man/man1/corvantis-teamline.1.gz"]:
            with self.subTest(entry=name):
                self.assertIn(name, entries)

        # Maintainer scripts: reload systemd, refresh the desktop's
        # databases, and never start or enable the USB service.
        control = os.path.join(self.work, "control")
        run([dpkg_deb, "-e", deb, control])
        scripts = {}
        for name in ["postinst", "prerm", "postrm"]:
            path = os.path.join(control, name)
            with self.subTest(script=name):
                self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR)
                run(["sh", "-n", path])
            with open(path) as script:
                scripts[name] = script.read()
        self.assertIn("systemctl --system daemon-reload", scripts["postinst"])
        self.assertIn("update-desktop-database", scripts["postinst"])
        self.assertIn("update-mime-database", scripts["postinst"])
        # Units are stopped, restarted and disabled through Debian's helpers,
        # which respect the administrator's choices; systemctl itself only
        # reloads.
        for name, text in scripts.items():
            for verb in re.findall(r"(?<![-\w])systemctl\s+(?:--system\s+)?([a-z-]+)", text):
                with self.subTest(script=name, verb=verb):
                    self.assertEqual(verb, "daemon-reload")
            for verb in re.findall(r"deb-systemd-(?:invoke|helper)\s+([a-z-]+)", text):
                with self.subTest(script=name, verb=verb):
                    self.assertIn(verb, {"try-restart", "stop", "disable", "purge"})

        # Debian's own check of the package, where it is installed: no
        # errors, and no warnings but the ones the package explains in its
        # lintian overrides.
        lintian = shutil.which("lintian")
        if lintian:
            _, report = run([lintian, "--tag-display-limit", "0", deb], check=False, timeout=900)
            print(report)
            problems = [line for line in report.splitlines() if line[:2] in ("E:", "W:")]
            self.assertEqual(problems, [])
        # The programs and the library are stripped.
        unpacked = os.path.join(self.work, "unpacked")
        run([dpkg_deb, "-x", deb, unpacked])
        if shutil.which("file"):
            for name in ["corvantis-teamline", "lib/QXUsb/QXUsb", "lib/QXUsb/QXUsbOp",
                         "lib/QXUsb/libQXUsbStubCtrl.so"]:
                with self.subTest(stripped=name):
                    _, kind = run(["file", "-L", os.path.join(unpacked, "usr", APP_SUBDIR, name)])
                    self.assertIn(", stripped", kind)


if __name__ == "__main__":
    if not BUILD or not SOURCE:
        sys.exit("usage: install_test.py <build folder> <source folder>")
    unittest.main(argv=sys.argv[:1], verbosity=2)
