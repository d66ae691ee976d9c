"""PUT /api/terminal end to end against the real quarn-server, beside the anchor of the same run: the
bare atomic write (temporary file, fsync, rename) of the same server.json bytes in the same folder.
Run: settings_bench.py --server PATH [--rounds N]"""

import argparse
import json
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "web"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "client"))
import server_fixture  # noqa: E402
from web_fixture import FirstStartServer, get, parse  # noqa: E402


def atomic_write(path, data):
    temporary = path + ".bench-tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server
    web = FirstStartServer()
    try:
        _, _, headers, _, _ = parse(get(web.config_port, web.ticket_target))
        cookie = {"Cookie": headers["set-cookie"].split(";")[0], "Content-Type": "application/json"}
        form = json.loads(parse(get(web.config_port, "/api/terminal", cookie))[4])
        config_file = os.path.join(web.server.home, ".ostrelterminal", "server.json")
        route, anchor = [], []
        for i in range(args.rounds):
            form["analysisDelaySeconds"] = 2 + i % 2
            body = json.dumps(form).encode()
            started = time.perf_counter()
            status = parse(get(web.config_port, "/api/terminal", cookie, "PUT", body))[0]
            route.append((time.perf_counter() - started) * 1000)
            assert status == 200, status
            with open(config_file, "rb") as f:
                data = f.read()
            anchor_path = os.path.join(os.path.dirname(config_file), "anchor.json")
            started = time.perf_counter()
            atomic_write(anchor_path, data)
            anchor.append((time.perf_counter() - started) * 1000)
        r, a = statistics.median(route), statistics.median(anchor)
        print(f"PUT /api/terminal median {r:.2f} ms (p90 {sorted(route)[len(route) * 9 // 10]:.2f} ms); "
              f"atomic write of the same {len(data)} bytes median {a:.2f} ms; overhead {r - a:.2f} ms "
              f"(target < 2 ms)")
    finally:
        web.stop()


if __name__ == "__main__":
    main()
