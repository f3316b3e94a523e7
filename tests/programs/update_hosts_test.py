#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""talvex-update-hosts against host lists served on loopback, over HTTP and HTTPS: what
it writes, what it refuses, and that the old list stays on every failure."""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "contrib", "talvex-update-hosts")
# The talvex that reads the configuration for the script: the build's (CTest names it).
TALVEX = os.environ.get("TALVEX_BIN", os.path.join(SOURCE, "build", "console", "talvex"))
OLD_LIST = "XRF001   127.0.0.2 30001\n"


def talvex_config(ports):
    """The example configuration with these lines in place of its link ports."""
    with open(os.path.join(SOURCE, "examples", "talvex.cfg")) as f:
        base = [l for l in f.read().splitlines() if not l.startswith("RMT_")]
    return "\n".join(base) + "\n" + ports


class Handler(http.server.BaseHTTPRequestHandler):
    """Serves the server's pages by path; /redirect-to-http sends the client elsewhere."""

    def do_GET(self):
        pages = self.server.pages
        if self.path == "/redirect-to-http":
            self.send_response(302)
            self.send_header("Location", self.server.redirect_target)
            self.end_headers()
            return
        if self.path not in pages:
            self.send_error(404)
            return
        body = pages[self.path].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server:
    def __init__(self, pages, context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.pages = pages
        self.httpd.redirect_target = ""
        if context:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateHosts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="talvex_hosts_")
        self.conf = os.path.join(self.dir, "hosts.conf")
        self.local = os.path.join(self.dir, "gwys.local")
        self.out = os.path.join(self.dir, "gwys.txt")
        with open(self.out, "w") as f:
            f.write(OLD_LIST)
        os.chmod(self.out, 0o640)
        self.pages = {
            "/xrf.txt": "# XRF reflectors\n\nXRF002 xrf002.example.org\nxrf003 10.0.0.3 30001\n",
            "/ref.txt": "REF001 ref001.example.org 20001\nREF002\t10.0.0.12\n",
            "/comments.txt": "# nothing here\n\n   \n",
        }
        self.server = Server(self.pages)
        # A proxy from the environment must not stand between the script and loopback.
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir)

    def sources(self, *lines):
        with open(self.conf, "w") as f:
            f.write("# sources\n" + "".join(l + "\n" for l in lines))

    def run_script(self, *extra, http=True, env=None):
        args = [sys.executable, SCRIPT, "--config", self.conf, "--local", self.local, "--output", self.out,
                "--timeout", "5", "--talvex", TALVEX]
        if http:
            args.append("--allow-http")
        return subprocess.run(args + list(extra), capture_output=True, text=True, env=env or self.env, timeout=60)

    def entries(self):
        with open(self.out) as f:
            return [l for l in f.read().splitlines() if not l.startswith("#")]

    def assert_kept(self, result, message):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(message, result.stderr)
        self.assertIn("is kept as it was", result.stderr)
        with open(self.out) as f:
            self.assertEqual(f.read(), OLD_LIST)

    def test_lists_get_their_protocols_ports_and_local_entries_win(self):
        self.sources("XRF " + self.server.url("/xrf.txt"), "ref " + self.server.url("/ref.txt"))
        with open(self.local, "w") as f:
            f.write("# ours\nREF001 192.0.2.1 20002\nXRF900 192.0.2.9 30001\n")
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.entries(), [
            "REF001   192.0.2.1 20002",
            "REF002   10.0.0.12 20001",
            "XRF002   xrf002.example.org 30001",
            "XRF003   10.0.0.3 30001",
            "XRF900   192.0.2.9 30001",
        ])
        self.assertIn("5 systems from 2 lists and 2 local entries; 0 bad lines skipped", r.stdout)
        self.assertEqual(os.stat(self.out).st_mode & 0o777, 0o640, "the list keeps its mode")

        # Nothing new: the file is left as it is, so talvex does not read it again.
        before = os.stat(self.out)
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("unchanged", r.stdout)
        self.assertEqual(os.stat(self.out).st_ino, before.st_ino)
        self.assertEqual(os.stat(self.out).st_mtime_ns, before.st_mtime_ns)

    def test_ports_from_the_talvex_configuration(self):
        cfg = os.path.join(self.dir, "talvex.cfg")
        with open(cfg, "w") as f:
            f.write(talvex_config("# RMT_XRF_PORT=1\nRMT_XRF_PORT=40001\nRMT_REF_PORT=40002\nRMT_DCS_PORT=40003\n"))
        self.pages["/dcs.txt"] = "DCS001 dcs001.example.org 30051\n"
        self.sources("XRF " + self.server.url("/xrf.txt"), "REF " + self.server.url("/ref.txt"),
                     "DCS " + self.server.url("/dcs.txt"))
        r = self.run_script("--talvex-config", cfg)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("DCS001   dcs001.example.org 40003", self.entries())
        self.assertIn("XRF002   xrf002.example.org 40001", self.entries())
        self.assertIn("REF002   10.0.0.12 40002", self.entries())

    def test_ports_are_read_as_talvex_reads_them(self):
        # Each: the configuration's port lines, the ports the lists then get (XRF, REF, DCS).
        cases = [
            ("a remark after the value", "RMT_XRF_PORT=30002   # XRF\nRMT_REF_PORT=20002\t# REF\n",
             ("30002", "20002", "30051")),
            ("a commented-out line", "#RMT_XRF_PORT=1\nRMT_XRF_PORT=30003\nRMT_REF_PORT=20001\n",
             ("30003", "20001", "30051")),
            ("Windows line ends", "RMT_XRF_PORT=30004\r\nRMT_REF_PORT=20004\r\nRMT_DCS_PORT=30054\r\n",
             ("30004", "20004", "30054")),
        ]
        self.pages["/dcs.txt"] = "DCS001 dcs001.example.org 30051\n"
        self.sources("XRF " + self.server.url("/xrf.txt"), "REF " + self.server.url("/ref.txt"),
                     "DCS " + self.server.url("/dcs.txt"))
        cfg = os.path.join(self.dir, "talvex.cfg")
        for what, ports, (xrf, ref, dcs) in cases:
            with self.subTest(what):
                with open(cfg, "w") as f:
                    f.write(talvex_config(ports))
                r = self.run_script("--talvex-config", cfg)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("XRF002   xrf002.example.org " + xrf, self.entries())
                self.assertIn("REF002   10.0.0.12 " + ref, self.entries())
                self.assertIn("DCS001   dcs001.example.org " + dcs, self.entries())

    def test_local_entries_keep_ipv6_addresses_as_the_gateway_list_does(self):
        self.sources("XRF " + self.server.url("/xrf.txt"))
        with open(self.local, "w") as f:
            f.write("REF900 fd00:7a1::11 20001\n"
                    "XRF901 2001:db8::1 30001   # a remark\n"
                    "XRF902 :: 30001\n"            # no system answers there
                    "XRF903 fd00::zz 30001\n")     # not an address
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("REF900   fd00:7a1::11 20001", self.entries())
        self.assertIn("XRF901   2001:db8::1 30001", self.entries())
        self.assertFalse([e for e in self.entries() if e.startswith(("XRF902", "XRF903"))], self.entries())
        self.assertIn("2 local entries; 2 bad lines skipped", r.stdout)

    def test_local_entries_are_read_as_talvex_reads_a_gateway_list(self):
        # Each: gwys.local, the entry that must be there, the one that must not, the counts.
        # The script's own reading took each of these the other way.
        cases = [
            ("a comment after a byte-order mark", "\ufeff# the site's own\nXRF900 192.0.2.9 30001\n",
             "XRF900   192.0.2.9 30001", None, "1 local entry; 0 bad lines skipped"),
            ("a remark that makes the line too long",
             "XRF901 192.0.2.1 30001   # " + "x" * 1100 + "\nXRF900 192.0.2.9 30001\n",
             "XRF900   192.0.2.9 30001", "XRF901", "1 local entry; 1 bad line skipped"),
            ("a '#' after a form feed starts no remark", "XRF902 192.0.2.2 30001\f# old\nXRF900 192.0.2.9 30001\n",
             "XRF900   192.0.2.9 30001", "XRF902", "1 local entry; 1 bad line skipped"),
        ]
        self.sources("XRF " + self.server.url("/xrf.txt"))
        for what, local, present, absent, counts in cases:
            with self.subTest(what):
                with open(self.local, "w", encoding="utf-8", newline="") as f:
                    f.write(local)
                r = self.run_script()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(present, self.entries())
                if absent:
                    self.assertFalse([e for e in self.entries() if e.startswith(absent)], self.entries())
                self.assertIn(counts, r.stdout)

    def test_bad_lines_are_skipped_and_counted(self):
        self.pages["/mixed.txt"] = "\n".join([
            "XRF010 10.0.0.10 30001",
            "X! 10.0.0.1",                    # callsign characters
            "XY 10.0.0.1",                    # callsign too short
            "XRF0123456 10.0.0.1",            # callsign too long
            "XRF011 host_name.example.org",   # host characters
            "XRF012 0.0.0.0",                 # no address
            "XRF013 " + "h" * 65,             # host too long
            "XRF014 10.0.0.14 99999",         # port range
            "XRF015 10.0.0.15 3000a",         # port characters
            "XRF016",                         # no host
            "XRF017 $(touch /tmp/x) 30001",   # never more than text
            "XRF010 10.9.9.9 30001",          # the first of a callsign wins
        ]) + "\n"
        self.sources("XRF " + self.server.url("/mixed.txt"))
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.entries(), ["XRF010   10.0.0.10 30001"])
        self.assertIn("1 system from 1 list and 0 local entries; 10 bad lines skipped, 1 duplicate\n", r.stdout)

    def test_failures_keep_the_old_list(self):
        cases = [
            ("one list missing", ["XRF " + "{xrf}", "REF " + "{missing}"], [], "HTTP 404"),
            ("nothing usable", ["XRF {comments}"], [], "no usable entry"),
            ("plain http not allowed", ["XRF {xrf}"], ["--no-http"], "only https:// addresses are fetched"),
            ("unknown protocol", ["FOO {xrf}"], [], "want PROTOCOL URL"),
            ("no server there", ["XRF http://127.0.0.1:1/xrf.txt"], [], "Connection refused"),
            ("list too large", ["XRF {xrf}"], ["--max-bytes", "10"], "larger than 10 bytes"),
            ("too many entries", ["XRF {xrf}"], ["--max-entries", "1"], "more than 1"),
            # talvex's own words: the script takes the ports as talvex does.
            ("bad port in the configuration", ["XRF {xrf}"], ["--talvex-config", "{badcfg}"],
             "RMT_XRF_PORT value [70000] on line"),
            ("no talvex to ask", ["XRF {xrf}"], ["--talvex-config", "{badcfg}", "--talvex", "/nonexistent/talvex"],
             "cannot ask /nonexistent/talvex"),
        ]
        badcfg = os.path.join(self.dir, "bad.cfg")
        with open(badcfg, "w") as f:
            f.write(talvex_config("RMT_XRF_PORT=70000\nRMT_REF_PORT=20001\n"))
        names = {"xrf": self.server.url("/xrf.txt"), "missing": self.server.url("/missing.txt"),
                 "comments": self.server.url("/comments.txt"), "badcfg": badcfg}
        for what, lines, extra, message in cases:
            with self.subTest(what):
                self.sources(*[l.format(**names) for l in lines])
                http = "--no-http" not in extra
                extra = [e.format(**names) for e in extra if e != "--no-http"]
                self.assert_kept(self.run_script(*extra, http=http), message)

    def test_a_silent_server_times_out(self):
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        try:
            self.sources(f"XRF http://127.0.0.1:{silent.getsockname()[1]}/xrf.txt")
            self.assert_kept(self.run_script("--timeout", "1"), "timed out")
        finally:
            silent.close()

    def test_no_sources_configured_leaves_everything_alone(self):
        self.sources()
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("nothing to do", r.stdout)
        with open(self.out) as f:
            self.assertEqual(f.read(), OLD_LIST)

    def test_https_with_a_certificate_the_site_trusts(self):
        import ssl
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        tls = Server(self.pages, context)
        tls.httpd.redirect_target = self.server.url("/xrf.txt")
        try:
            # Not trusted: refused.
            self.sources("XRF " + tls.url("/xrf.txt", "https"))
            self.assert_kept(self.run_script(http=False), "CERTIFICATE_VERIFY_FAILED")
            # Trusted through --ca-file or SSL_CERT_FILE.
            for extra, env in (["--ca-file", cert], None), ([], dict(self.env, SSL_CERT_FILE=cert)):
                with self.subTest(extra=extra):
                    with open(self.out, "w") as f:
                        f.write(OLD_LIST)
                    r = self.run_script(*extra, http=False, env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("XRF002   xrf002.example.org 30001", self.entries())
            # A redirect from https to plain http is not followed.
            with open(self.out, "w") as f:
                f.write(OLD_LIST)
            self.sources("XRF " + tls.url("/redirect-to-http", "https"))
            self.assert_kept(self.run_script("--ca-file", cert, http=False), "redirected to a http address")
        finally:
            tls.close()

    def test_help_shows_every_default(self):
        r = subprocess.run([sys.executable, SCRIPT, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        # Each option's text, from its name to the next option, in one line.
        blocks = " ".join(r.stdout.split()).split(" --")
        for option, default in [("--config", "/etc/talvex/hosts.conf"), ("--local", "/etc/talvex/gwys.local"),
                                ("--output", "/var/lib/talvex/gwys.txt"), ("--talvex-config", "30001, 20001 and 30051"),
                                ("--timeout", "30"), ("--max-bytes", "4194304"), ("--max-entries", "20000"),
                                ("--ca-file", "the system's"), ("--allow-http", "https:// only")]:
            with self.subTest(option):
                text = next(b for b in blocks if b.startswith(option[2:] + " "))
                self.assertIn("(default", text)
                self.assertIn(default, text)


if __name__ == "__main__":
    unittest.main()
