"""End-to-end tests of quarn-server's file requests with the independent client: folder listings and
their git marks, reads, saves and the explorer's path operations, answered on the primary connection,
and the file transfers of the request connection that must not lose or misreport data.
Run: test_files.py --server PATH [unittest options]."""

import os
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest
import uuid

from quarn_client import Client, message_body, message_name, read_listing_frame
from server_fixture import Server, run_tests
from vrq_client import RequestConnection, fs_chunk, fs_file_begin, fs_file_end

GIT = ["git", "-c", "user.name=T", "-c", "user.email=t@example.com"]
NOBODY = 65534


def git(cwd, *args):
    subprocess.run(GIT + list(args), cwd=cwd, check=True, capture_output=True)


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_repo(root):
    """A repository with a changed file, an untracked one deep down and an ignored one."""
    os.makedirs(root)
    git(root, "init", "-q", "-b", "main")
    write(os.path.join(root, ".gitignore"), b"*.log\n")
    write(os.path.join(root, "tracked.txt"), b"1")
    write(os.path.join(root, "clean", "c.txt"))
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "c")
    write(os.path.join(root, "tracked.txt"), b"2")
    write(os.path.join(root, "fresh", "deep", "new.txt"))
    write(os.path.join(root, "debug.log"))


def marks(listing):
    return {name: (modified, ignored) for name, (_, modified, ignored) in listing["items"].items()}


class FileClient:
    """A primary connection with one shell session in `work`, and a request connection for the file
    requests (only that kind of connection may send them)."""

    def __init__(self, server, work):
        self.primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": work, "size": {"rows": 24, "cols": 80},
                                             "env": {}}})
        self.session = self.primary.recv_until("SessionCreated")["session_id"]
        self.rc = RequestConnection.connect("127.0.0.1", server.port, server.secret,
                                            self.primary.hello_ack["auth_token"])
        # The server ends a connection silent for a minute, and the request connection with its primary.
        self.stopped = threading.Event()
        self.heartbeat = threading.Thread(target=self._beat, daemon=True)
        self.heartbeat.start()

    def _beat(self):
        while not self.stopped.wait(5):
            try:
                self.primary.send("Ping")
            except OSError:
                return

    def answers(self, response):
        """[(name, message body, transport body)] of a request that ended normally."""
        assert response.ended == "end", response.text
        return [(message_name(m), message_body(m), body) for m, body in response.messages]

    def ask(self, kind, **fields):
        """The one answer to a request of this session (unless `session_id` says otherwise)."""
        fields.setdefault("session_id", self.session)
        answers = self.answers(self.rc.call({kind: fields}))
        assert len(answers) == 1, answers
        return answers[0]

    def listings(self, response):
        out = []
        for name, message, body in self.answers(response):
            if name != "PathContentList":
                out.append((name, message))
            elif body:
                out.append(read_listing_frame(body))
            else:  # nothing listed: no frame
                out.append({"path": message["path"], "generation": message["listing_generation"], "items": {}})
        return out

    def listing(self, path, session=None):
        """Every answer to one ListPathContent: listings, or ("Error", body)."""
        return self.listings(self.rc.call({"ListPathContent": {"session_id": session or self.session,
                                                               "path": path}}))

    def close(self):
        self.stopped.set()
        self.heartbeat.join()
        self.rc.close()
        self.primary.close()


class ServerCase(unittest.TestCase):
    """A server in a private home, a work folder, and a FileClient with its session in that folder.
    A class changes them through prepare() (before the server starts: files, the server's options),
    and cleans up after itself in cleanup()."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-files-")
        options = cls.prepare() or {}
        cls.server = Server(**options)
        cls.c = FileClient(cls.server, cls.work)

    @classmethod
    def prepare(cls):
        return {}

    @classmethod
    def cleanup(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.stop()
        cls.cleanup()
        shutil.rmtree(cls.work, ignore_errors=True)


def run_as_nobody(work):
    """Server options that drop root's right to read any folder: `work` and what it holds go to nobody."""
    if os.geteuid() != 0:
        return {}
    for root, dirs, files in os.walk(work):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, NOBODY, NOBODY)
    return {"user": (NOBODY, NOBODY)}


class FilesTest(ServerCase):
    def setUp(self):
        # Relative paths resolve against the folder the explorer shows: the work folder.
        self.assertEqual(self.c.listing(self.work)[0]["path"], self.work)

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        return path

    def test_listings_follow_the_newest_and_the_nearest_folder(self):
        one, two = self.folder("one"), self.folder("two")
        write(os.path.join(one, "note.txt"))
        [first] = self.c.listing(one)
        [second] = self.c.listing(two)
        self.assertEqual(second["generation"], first["generation"] + 1)
        self.assertEqual(self.c.listing("")[0]["path"], two)  # the explorer's folder is now "two"
        # A file lists its folder, a missing folder its nearest existing ancestor.
        self.assertEqual(self.c.listing(os.path.join(one, "note.txt"))[0]["path"], one)
        self.assertEqual(self.c.listing(os.path.join(one, "gone", "deeper"))[0]["path"], one)
        self.assertEqual(self.c.listing("/no-such-folder-anywhere")[0]["path"], "/")
        unknown = str(uuid.uuid4())
        self.assertEqual(self.c.listing(one, session=unknown),
                         [("Error", {"code": "ServerError", "message": f"Session not found: {unknown}"})])

    def test_a_repository_gets_its_git_marks_in_a_second_answer(self):
        repo = os.path.join(self.work, "repo")
        make_repo(repo)
        plain, marked = self.c.listing(repo)
        self.assertEqual(marks(plain)[".git"], (False, True))
        self.assertEqual(marks(plain)["tracked.txt"], (False, False))
        self.assertEqual((marked["path"], marked["generation"]), (repo, plain["generation"]))
        self.assertEqual(marks(marked), {".git": (False, True), ".gitignore": (False, False), "clean": (False, False),
                                         "debug.log": (False, True), "fresh": (True, False),
                                         "tracked.txt": (True, False)})
        # An empty folder, and one outside any repository, get one answer only.
        os.makedirs(os.path.join(repo, "empty"))
        self.assertEqual(len(self.c.listing(os.path.join(repo, "empty"))), 1)
        self.assertEqual(len(self.c.listing(self.folder("outside"))), 1)

    def test_fetch_puts_the_file_first_in_recent_files_then_broadcasts(self):
        folder = self.folder("fetch")
        write(os.path.join(folder, "a.txt"), b"alpha")
        name, content, body = self.c.ask("FetchFile", path="fetch/a.txt", max_size=100)
        self.assertEqual((name, content.get("error"), body), ("FileContent", None, b"alpha"))
        for _ in range(1000):
            sessions = self.c.primary.recv_until("SessionList")["sessions"]
            mine = next(s for s in sessions if s["id"] == self.c.session)
            if mine.get("recent_files", [None])[0] == "fetch/a.txt":
                break
        else:
            self.fail("no session list with the fetched file")

        # Files whose size says nothing are read to their end.
        self.assertIn(b"Pid:", self.c.ask("FetchFile", path="/proc/self/status", max_size=1 << 20)[2])

    def test_saves_create_folders_and_refuse_what_is_not_a_file(self):
        folder = self.folder("save")
        os.mkfifo(os.path.join(folder, "pipe"))
        os.makedirs(os.path.join(folder, "dir"))

        def save(path, data=b"data", **fields):
            name, result, _ = self.c.ask("SaveFile", path=path, data=list(data), **fields)
            self.assertEqual(name, "SaveFileResult")
            return result

        self.assertEqual(save("save/new/deeper/f.txt"), {"session_id": self.c.session, "path": "save/new/deeper/f.txt"})
        with open(os.path.join(folder, "new", "deeper", "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"data")
        self.assertEqual(save("save/dir")["error"],
                         "Failed to access file system: Cannot save over a folder: " + os.path.join(folder, "dir"))
        self.assertEqual(save("save/pipe")["error"],
                         "Failed to access file system: Cannot save over a special file: " +
                         os.path.join(folder, "pipe"))
        self.assertEqual(save("save/pipe", b"")["error"],  # content in the body: the transfer path
                         "Failed to access file system: Cannot save over a special file: " +
                         os.path.join(folder, "pipe"))
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(folder, "pipe")).st_mode))
        unknown = str(uuid.uuid4())
        self.assertEqual(save("x", session_id=unknown)["error"], f"Session not found: {unknown}")

    def test_path_operations_answer_every_request(self):
        folder = self.folder("ops")
        write(os.path.join(folder, "a.txt"), b"a")
        write(os.path.join(folder, "b.txt"), b"b")
        sid = self.c.session

        def ask(kind, **fields):
            return self.c.ask(kind, **fields)[1]

        self.assertEqual(ask("CreatePath", path="ops/new/x.txt", is_dir=False), {"session_id": sid,
                                                                                "path": "ops/new/x.txt"})
        self.assertTrue(os.path.isfile(os.path.join(folder, "new", "x.txt")))
        self.assertEqual(ask("RenamePath", old_path="ops/a.txt", new_path="ops/b.txt"),
                         {"session_id": sid, "error": "Failed to access file system: Destination already exists: "
                                                      "ops/b.txt"})
        self.assertEqual(ask("PastePaths", src_paths=["ops/a.txt"], dst_dir="ops", is_cut=False), {"session_id": sid})
        self.assertTrue(os.path.isfile(os.path.join(folder, "a copy.txt")))
        self.assertEqual(ask("DeletePaths", paths=["ops/b.txt", "/"]),
                         {"session_id": sid, "error": "Failed to access file system: Refusing to delete /"})
        self.assertTrue(os.path.exists(os.path.join(folder, "b.txt")))
        self.assertEqual(ask("DeletePaths", paths=["ops/b.txt"]), {"session_id": sid})
        self.assertFalse(os.path.exists(os.path.join(folder, "b.txt")))
        unknown = str(uuid.uuid4())
        for kind, fields in [("CreatePath", {"path": "p", "is_dir": True}), ("DeletePaths", {"paths": ["p"]}),
                             ("PastePaths", {"src_paths": ["p"], "dst_dir": "q", "is_cut": True}),
                             ("RenamePath", {"old_path": "p", "new_path": "q"})]:
            self.assertEqual(ask(kind, session_id=unknown, **fields)["error"], f"Session not found: {unknown}", kind)

    def test_a_reader_never_sees_a_half_saved_file(self):
        path = os.path.join(self.folder("atomic"), "big.bin")
        size = 10 * 1024 * 1024
        write(path, bytes([255]) * size)
        stop = threading.Event()
        bad = []

        def poll():
            while not stop.is_set():
                with open(path, "rb") as f:
                    data = f.read()
                if len(data) != size or data.count(data[:1]) != size:
                    bad.append(len(data))

        reader = threading.Thread(target=poll)
        reader.start()
        try:
            for i in range(50):
                answers = self.c.answers(self.c.rc.call(
                    {"SaveFile": {"session_id": self.c.session, "path": path, "data": []}}, bytes([i]) * size))
                self.assertEqual([(name, result.get("error")) for name, result, _ in answers],
                                 [("SaveFileResult", None)])
        finally:
            stop.set()
            reader.join()
        self.assertEqual(bad, [])

    def test_a_short_upload_is_reported_and_not_left_under_its_name(self):
        folder = self.folder("upload")
        stream = (fs_file_begin("whole.txt", 2) + fs_chunk(b"ok") + fs_file_end() +
                  fs_file_begin("cut.bin", 3 * 10 ** 9) + fs_chunk(b"x"))
        [(name, result, _)] = self.c.answers(self.c.rc.call(
            {"UploadStart": {"task_id": "u", "session_id": self.c.session, "dst_dir": folder}}, stream))
        self.assertEqual((name, result["files"], result["error"]),
                         ("UploadResult", 1, "Upload of cut.bin ended 2999999999 bytes short of its 3000000000 bytes"))
        self.assertEqual(os.listdir(folder), ["whole.txt"])


class SlowGitTest(ServerCase):
    """git's ignore query takes two seconds here (a wrapper on the server's PATH), so the explorer can
    move on before the marks are ready."""

    @classmethod
    def prepare(cls):
        cls.tools = tempfile.mkdtemp(prefix="quarn-slow-git-")
        real = shutil.which("git")
        with open(os.path.join(cls.tools, "git"), "w") as f:
            f.write(f"""#!/bin/sh
case " $* " in *" check-ignore "*) sleep 2;; esac
exec {real} "$@"
""")
        os.chmod(os.path.join(cls.tools, "git"), 0o755)
        return {"extra_env": {"PATH": cls.tools + ":" + os.environ["PATH"]}}

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.tools, ignore_errors=True)

    def test_marks_for_a_folder_left_behind_are_dropped(self):
        repo = os.path.join(self.work, "repo")
        make_repo(repo)
        other = os.path.join(self.work, "other")
        os.makedirs(other)
        rc = self.c.rc
        first = rc.request({"ListPathContent": {"session_id": self.c.session, "path": repo}})
        rc.wait(first, until="message")
        self.assertEqual(self.c.listing(other)[0]["path"], other)
        # The first request ends when its annotation gives up: with the plain listing only.
        [plain] = self.c.listings(rc.wait(first))
        self.assertEqual(plain["path"], repo)

        # Staying in the folder, the marks arrive.
        plain, marked = self.c.listing(repo)
        self.assertEqual(marked["generation"], plain["generation"])
        self.assertEqual(marks(marked)["tracked.txt"], (True, False))


@unittest.skipUnless(shutil.which("setpriv"), "setpriv is needed to drop root's right to read any folder")
class UnreadableFolderTest(ServerCase):
    """Root reads folders of mode 000: the server runs as nobody when the tests run as root."""

    @classmethod
    def prepare(cls):
        os.makedirs(os.path.join(cls.work, "locked"))
        return run_as_nobody(cls.work)

    @classmethod
    def cleanup(cls):
        os.chmod(os.path.join(cls.work, "locked"), 0o700)

    def test_an_unreadable_folder_answers_an_error_and_keeps_the_explorer_where_it_was(self):
        locked = os.path.join(self.work, "locked")
        self.assertEqual(self.c.listing(self.work)[0]["path"], self.work)
        os.chmod(locked, 0)
        self.assertEqual(self.c.listing(locked),
                         [("Error", {"code": "ServerError", "message": "Failed to access file system: Permission denied"})])
        self.assertEqual(self.c.listing("")[0]["path"], self.work)


if __name__ == "__main__":
    run_tests()
