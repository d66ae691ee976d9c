"""The configuration port of the real quarn-server over raw sockets: what reaches it without a cookie,
malformed heads, the ticket exchange and the cross-site guard.
Run: test_config_port.py --server PATH [unittest options]."""

import os
import resource
import socket
import time
import unittest

from web_fixture import DEADLINE, FirstStartServer, exchange, get, parse, run_tests


class ConfigPortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer(lang="de_DE.UTF-8")
        cls.port = cls.web.config_port
        raw = get(cls.port, cls.web.ticket_target)
        status, reason, headers, cls.ticket_headers, _ = parse(raw)
        if status != 303:
            cls.web.stop()
            raise RuntimeError(f"ticket exchange answered {status}: {raw!r}")
        cls.cookie = headers["set-cookie"].split(";")[0]

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def authed(self, target, method="GET", headers=None, body=b""):
        merged = {"Cookie": "theme=x; " + self.cookie}
        merged.update(headers or {})
        return get(self.port, target, merged, method, body)

    def test_ticket_redirects_to_the_help_page_with_a_local_cookie(self):
        headers = dict(self.ticket_headers)
        self.assertEqual([name for name, _ in self.ticket_headers],
                         ["Content-Type", "Content-Length", "Connection", "Location", "Set-Cookie",
                          "Cache-Control", "Referrer-Policy"])
        self.assertEqual(headers["Location"], "/?section=help&lang=de_DE")
        self.assertRegex(headers["Set-Cookie"], r"^quarn_settings_session=[A-Za-z0-9]{48}; HttpOnly; "
                                                r"SameSite=Strict; Path=/; Max-Age=43200$")
        # A used ticket falls through to the cookie step: without a cookie, the page on signing in.
        status, _, _, _, body = parse(get(self.port, self.web.ticket_target))
        self.assertEqual(status, 403)
        self.assertIn(b"quarn-server --open", body)
        status, _, _, _, body = parse(get(self.port, self.web.ticket_target, {"Cookie": self.cookie}))
        self.assertEqual(status, 200)
        self.assertIn(b'<div id="app">', body)

    def test_health_is_the_only_answer_without_a_cookie(self):
        status, reason, headers, _, body = parse(get(self.port, "/api/health"))
        self.assertEqual((status, reason, body), (200, "OK", b'{"ok":true}'))
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(headers["connection"], "close")
        for method, target, extra in [("HEAD", "/index.html", {}),
                                      ("GET", "/api/system/elevation", {}), ("POST", "/api/health", {}),
                                      ("OPTIONS", "/", {}), ("POST", "/?ticket=" + self.web.ticket, {}),
                                      ("GET", "/api/health", {"Upgrade": "websocket", "Connection": "Upgrade"}),
                                      ("GET", "/", {"Upgrade": "websocket", "Connection": "Upgrade"})]:
            with self.subTest(method=method, target=target, headers=extra):
                self.assertEqual(get(self.port, target, extra, method), b"")
        # A browser at the start page without a session is told how to sign in, and nothing more.
        for target, extra in [("/", {}), ("/index.html", {}), ("/?ticket=unknown", {}),
                              ("/", {"Cookie": self.cookie.upper()}), ("/", {"Cookie": "other" + self.cookie})]:
            with self.subTest(target=target, headers=extra):
                status, _, headers, _, body = parse(get(self.port, target, extra))
                self.assertEqual(status, 403)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertNotIn("set-cookie", headers)
                self.assertIn(b"quarn-server --open", body)
                self.assertNotIn(b'<div id="app">', body)

    def test_malformed_heads_end_with_a_400_or_a_close(self):
        cases = [
            (b"GET /api/health HTTP/1.1\nHost: x\n\n", False),
            (b"GET /api/health HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n", False),
            (b"GET /api/health HTTP/1.1\r\nHost: loc", True),
            (b"GET /api/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", False),
            (b"GET /api/health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", False),
        ]
        for data, shut in cases:
            with self.subTest(data=data[:50]):
                started = time.monotonic()
                raw = exchange(self.port, data, shut_write=shut)
                self.assertLess(time.monotonic() - started, 15)
                if raw:
                    self.assertEqual(parse(raw)[0], 400)

    def test_announced_body_beyond_fifty_mebibytes_is_refused_before_reading(self):
        def head_of(length, target="/api/health"):
            head = f"POST {target} HTTP/1.1\r\nContent-Length: 52428700\r\nX-Pad: "
            return (head + "p" * (length - len(head) - 4) + "\r\n\r\n").encode()
        status, _, _, _, body = parse(exchange(self.port, head_of(101)))
        self.assertEqual((status, body), (400, b"request body exceeds maximum allowed size"))
        # Within the limit but without a cookie: closed right after the head, no byte of the body read.
        started = time.monotonic()
        self.assertEqual(exchange(self.port, head_of(100)), b"")
        self.assertLess(time.monotonic() - started, 5)

    def test_files_and_options_with_the_cookie(self):
        status, _, headers, _, body = parse(self.authed("/index.js?v=2"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/javascript; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-cache, no-store, must-revalidate")
        self.assertEqual(int(headers["content-length"]), len(body))
        status, reason, headers, _, body = parse(self.authed("/anything", "OPTIONS"))
        self.assertEqual((status, reason, body), (204, "No Content", b""))
        self.assertEqual(headers["allow"], "GET, PATCH, PUT, OPTIONS")
        self.assertEqual(parse(self.authed("/index.html", "HEAD"))[4], b"Route not found")
        self.assertEqual(parse(self.authed("/licenses/../index.html"))[0], 404)

    def test_cross_site_guard(self):
        host = f"localhost:{self.port}"
        cases = [
            ({"Origin": f"http://{host}"}, 400),
            ({"Origin": f"http://{host}/"}, 400),
            ({"Origin": "http://evil.example"}, 403),
            ({"Sec-Fetch-Site": "cross-site"}, 403),
            ({"Origin": f"http://{host}", "Host": None}, 403),
        ]
        for headers, expected in cases:
            with self.subTest(headers=headers):
                merged = {"Content-Type": "application/json"}
                merged.update(headers)
                status, _, _, _, body = parse(self.authed("/api/system/restart-elevated", "POST", merged, b"{}"))
                self.assertEqual(status, expected)
                if expected == 403:
                    self.assertEqual(body, b"Cross-site request rejected")
        # A cross-site GET is not refused by the guard.
        self.assertEqual(parse(self.authed("/api/health", headers={"Sec-Fetch-Site": "cross-site"}))[0], 200)

    def test_websocket_upgrades_need_the_cookie_the_guard_and_the_live_path(self):
        upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        for path in ["/api/health", "/api/voice/transcribe/live", "/api/other"]:
            with self.subTest(path=path):
                self.assertEqual(get(self.port, path, upgrade), b"")
                status, _, _, _, body = parse(self.authed(path, headers=upgrade))
                if path == "/api/voice/transcribe/live":
                    self.assertEqual(status, 101)  # the relay itself is tested with the voice routes
                else:
                    self.assertEqual((status, body), (404, b"Route not found"))
        cross = dict(upgrade, Origin="http://localhost:1")
        self.assertEqual(parse(self.authed("/api/voice/transcribe/live", headers=cross))[0], 403)

    def test_unauthenticated_connections_are_bounded_and_time_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE))
            # The oldest were closed to admit the newer ones.
            idle[0].settimeout(10)
            self.assertEqual(idle[0].recv(1), b"")
            status, _, _, _, body = parse(self.authed("/"))
            self.assertEqual(status, 200)
            # The newest are closed by the head deadline.
            started = time.monotonic()
            idle[-1].settimeout(30)
            self.assertEqual(idle[-1].recv(1), b"")
            self.assertLess(time.monotonic() - started, 20)
        finally:
            for sock in idle:
                sock.close()


class SecureCookieTest(unittest.TestCase):
    def test_a_non_loopback_host_gets_a_secure_cookie(self):
        web = FirstStartServer(lang="C")
        try:
            self.assertTrue(web.ticket_url.startswith(f"http://localhost:{web.config_port}/?section=help&ticket="))
            # The opener was given a private page that forwards there, never the ticketed address.
            self.assertTrue(web.opened_page.endswith(".html"), web.opened_page)
            self.assertNotIn("ticket", web.opened_page)
            self.assertEqual(os.stat(web.opened_page).st_mode & 0o777, 0o600)
            status, _, headers, _, _ = parse(get(web.config_port, web.ticket_target, {"Host": None,
                                                                                       "host": "example.test"}))
            self.assertEqual(status, 303)
            self.assertEqual(headers["location"], "/?section=help")
            self.assertIn("; Secure; HttpOnly", headers["set-cookie"])
        finally:
            web.stop()


if __name__ == "__main__":
    run_tests()
