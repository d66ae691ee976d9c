#!/usr/bin/env python3
"""Watches through the real quarn-server: SetFsWatchers on terminal connections, the pushes that file
changes cause, its errors, and the release of a closing connection's watches (counted in the server's
inotify descriptor)."""

import os
import queue
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from quarn_client import Client, KeptAlive, message_body, message_name
from server_fixture import DEADLINE, Server, run_tests


MEMORY_DIR = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def inotify_watch_count(pid):
    """inotify watches held by the process, read from its descriptors' fdinfo."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
        except FileNotFoundError:
            continue  # closed meanwhile
        with open(f"/proc/{pid}/fdinfo/{fd}") as info:
            count += sum(1 for line in info if line.startswith("inotify wd:"))
    return count


def settled_watch_count(pid, quiet=1.5, limit=30):
    """The inotify watch count once it has not changed for `quiet` seconds (earlier tests' connections
    release their watches after they close)."""
    last, since = inotify_watch_count(pid), time.monotonic()
    deadline = time.monotonic() + limit
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.05)
        now = inotify_watch_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


class Watcher:
    """A terminal connection of a session, kept alive, that collects what it is sent."""

    def __init__(self, server, token, session):
        client = Client.connect("127.0.0.1", server.port, server.secret, kind="Terminal", token=token,
                                session=session)
        self.alive = KeptAlive(client)
        self.server = server
        self.session = session
        self.received = []

    def applied_count(self):
        text = "applied fs watcher session state session_id=" + self.session
        with self.server.cond:
            return sum(1 for line in self.server.lines if text in line)

    def set(self, wait=True, **watches):
        """Sends the watches; with `wait`, returns once the server applied them (its log says so)."""
        before = self.applied_count()
        self.alive.send({"SetFsWatchers": {"session_id": self.session, "watches": watches}})
        if not wait:
            return
        deadline = time.monotonic() + DEADLINE
        with self.server.cond:
            while self.applied_count() <= before:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("watches not applied")
                self.server.cond.wait(left)

    def messages(self, seconds):
        """What arrives within `seconds`, one at a time, kept in `received`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                message = self.alive.incoming.get(timeout=left)
            except queue.Empty:
                return
            if isinstance(message, Exception):
                raise message
            self.received.append(message)
            yield message

    def drain(self, seconds):
        """Collects for `seconds`; returns the names received in that time."""
        return [message_name(message) for message in self.messages(seconds)]

    def wait_for(self, name, timeout=DEADLINE):
        for message in self.messages(timeout):
            if message_name(message) == name:
                return message_body(message)
        raise AssertionError("no " + name)

    def close(self):
        self.alive.close()


class WatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="quarn-watch-"))
        cls.server = Server(extra_env={"QUARN_FS_WATCHER_LOG": "1"})
        cls.primary = KeptAlive(Client.connect("127.0.0.1", cls.server.port, cls.server.secret))
        cls.token = cls.primary.client.hello_ack["auth_token"]

    @classmethod
    def tearDownClass(cls):
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def session(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": folder, "size": {"rows": 24, "cols": 80},
                                             "env": {}}})
        while True:
            message = self.primary.incoming.get(timeout=DEADLINE)
            if isinstance(message, Exception):
                raise message
            if message_name(message) == "SessionCreated":
                return message_body(message)["session_id"]

    def watcher(self, folder):
        w = Watcher(self.server, self.token, self.session(folder))
        self.addCleanup(w.close)
        return w

    def test_saves_of_a_watched_file(self):
        folder = os.path.join(self.work, "saves")
        path = os.path.join(folder, "notes.txt")
        write(path, b"v0")
        w = self.watcher(folder)
        w.set(file_content={"path": path, "max_size": 1 << 20})
        started = time.monotonic()
        for i in range(1, 4):
            if i > 1:
                time.sleep(0.04)
            write(path, b"v%d" % i)
        burst = time.monotonic() - started
        content = w.wait_for("FileContent")
        # One content when the saves fit in the window; a loaded machine may stretch them over two.
        while bytes(content["data"]) != b"v3" and burst >= 0.3:
            content = w.wait_for("FileContent")
        self.assertEqual(bytes(content["data"]), b"v3")
        self.assertNotIn("FileContent", w.drain(1.5))

        subprocess.run(["sed", "-i", "s/v3/v4/", path], check=True)
        self.assertEqual(bytes(w.wait_for("FileContent")["data"]), b"v4")
        self.assertNotIn("FileContent", w.drain(1.5))

    def test_errors_of_a_watch_request(self):
        folder = os.path.join(self.work, "errors")
        write(os.path.join(folder, "plain.txt"))
        w = self.watcher(folder)
        w.set(wait=False, directories=[os.path.join(folder, "plain.txt")])
        error = w.wait_for("Error")
        self.assertEqual(error["code"], "InvalidMessage")
        self.assertEqual(error["message"], "path is not a directory: " + os.path.join(folder, "plain.txt"))

        # A file that is gone: the log says so, the client hears nothing.
        w.set(wait=False, file_content={"path": os.path.join(folder, "gone.txt"), "max_size": 1024})
        self.assertIsNotNone(self.server.wait_for("path does not exist: " + os.path.join(folder, "gone.txt")))
        self.assertNotIn("Error", w.drain(1.0))

    def test_a_burst_of_creations_gives_one_listing(self):
        folder = os.path.join(self.work, "burst")
        target = os.path.join(folder, "many")
        os.makedirs(target)
        w = self.watcher(folder)
        w.set(directories=[target])
        started = time.monotonic()
        subprocess.run("seq -f 'f%g' 0 19999 | xargs touch", shell=True, cwd=target, check=True)
        burst = time.monotonic() - started
        while len(w.wait_for("PathContentList")["items"]) != 20000:
            pass
        w.drain(1.5)
        lists = [m for m in w.received if message_name(m) == "PathContentList"]
        # One listing when the burst fits in the window; a loaded machine may stretch it over more.
        if burst < 0.4:
            self.assertEqual(len(lists), 1)
        else:
            self.assertLessEqual(len(lists), int(burst / 0.5) + 2)

    def test_deleting_dot_git_clears_the_git_watch(self):
        folder = os.path.join(self.work, "repo")
        os.makedirs(folder)
        subprocess.run(["git", "init", "-q", folder], check=True)
        w = self.watcher(folder)
        w.alive.send({"StreamStart": {"session_id": w.session, "initial_size": {"rows": 24, "cols": 80}}})
        w.set(git={})
        self.assertIsNotNone(self.server.wait_for("resolved fs watcher git path"))
        w.drain(1.0)
        shutil.rmtree(os.path.join(folder, ".git"))
        self.assertIsNotNone(self.server.wait_for("cleared watched Git repository after it stopped being a repository"))
        names = w.drain(1.5)
        self.assertNotIn("GitBranchesResult", names)
        self.assertNotIn("GitLogList", names)

    def test_a_closing_connection_releases_its_watches(self):
        base = settled_watch_count(self.server.process.pid)
        first_folder = os.path.join(self.work, "first")
        second_folder = os.path.join(self.work, "second")
        first = Watcher(self.server, self.token, self.session(first_folder))
        second = self.watcher(second_folder)
        os.makedirs(os.path.join(first_folder, "a"))
        os.makedirs(os.path.join(second_folder, "b"))
        first.set(directories=[os.path.join(first_folder, "a")])
        second.set(directories=[os.path.join(second_folder, "b")])
        # Each session: its folder and its project folder (for the quick-command file).
        deadline = time.monotonic() + DEADLINE
        while inotify_watch_count(self.server.process.pid) != base + 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(inotify_watch_count(self.server.process.pid), base + 4)
        first.close()
        deadline = time.monotonic() + DEADLINE
        while inotify_watch_count(self.server.process.pid) != base + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(inotify_watch_count(self.server.process.pid), base + 2)
        second.drain(0.5)
        write(os.path.join(second_folder, "b", "new.txt"))
        self.assertEqual(second.wait_for("PathContentList")["path"], os.path.join(second_folder, "b"))


class WatchLimitTest(unittest.TestCase):
    BUDGET = 60000  # inotify watches this server may add: fewer than the folders asked for

    def test_folders_past_the_watch_limit_are_watched_in_part_and_answered(self):
        # 100,000 folders: made and removed in memory where the system offers it, far faster than on disk.
        work = os.path.realpath(tempfile.mkdtemp(prefix="quarn-watch-limit-", dir=MEMORY_DIR))
        self.addCleanup(shutil.rmtree, work, True)
        folders = [os.path.join(work, f"d{i:06}") for i in range(100_000)]
        for folder in folders:
            os.mkdir(folder)
        server = Server(extra_env={"QUARN_FS_WATCH_BUDGET": str(self.BUDGET)})
        self.addCleanup(server.stop)
        primary = KeptAlive(Client.connect("127.0.0.1", server.port, server.secret))
        self.addCleanup(primary.close)
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": work, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        session = None
        while session is None:
            message = primary.incoming.get(timeout=15)
            if isinstance(message, Exception):
                raise message
            if message_name(message) == "SessionCreated":
                session = message_body(message)["session_id"]
        w = Watcher(server, primary.client.hello_ack["auth_token"], session)
        self.addCleanup(w.close)
        other = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(other.close)

        w.alive.send({"SetFsWatchers": {"session_id": session, "watches": {"directories": folders}}})
        # Another client is answered while the watches are being added.
        self.assertIsNotNone(server.wait_for("folder watches for session " + session, timeout=120))
        other.send("Ping")
        other.recv_until("Pong")
        arrived = []
        while not w.alive.incoming.empty():
            arrived.append(w.alive.incoming.get_nowait())
        w.received += arrived
        self.assertNotIn("Error", [message_name(m) for m in arrived], "the watch answer came before the Pong")

        answer = w.wait_for("Error", timeout=120)
        self.assertEqual(answer["code"], "ServerError")
        match = re.fullmatch(r"(\d+) of 100000 folders are not watched: the server's budget of (\d+) inotify "
                             r"watches is used up", answer["message"])
        self.assertIsNotNone(match, answer["message"])
        self.assertEqual(int(match.group(2)), self.BUDGET)
        # Those that fit stay watched: the budget is used up, and a change in one of them is pushed.
        self.assertEqual(inotify_watch_count(server.process.pid), self.BUDGET)
        unwatched = int(match.group(1))
        self.assertGreater(unwatched, 100_000 - self.BUDGET)
        self.assertLess(unwatched, 100_000 - self.BUDGET + 16)
        write(os.path.join(folders[0], "new.txt"))
        self.assertEqual(w.wait_for("PathContentList", timeout=30)["path"], folders[0])


if __name__ == "__main__":
    run_tests()
