"""GET /api/llm/stats for a 30-day window over 1,000,000 rows of a usage database, against the `sqlite3`
command running the same five statements (filter values written in) on the same file in the same run.
Target: the route's median at most 1.3 times the command's.
Run: llm_stats_bench.py --server PATH [--rounds N] [--rows N]"""

import argparse
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "web"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "client"))
import server_fixture  # noqa: E402
from llm_stats_fixture import START_MS, make_database, statements  # noqa: E402
from web_fixture import FirstStartServer, api_call, settings_session  # noqa: E402

DAY_MS = 86400000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server
    path = {}

    def prepare(home):
        folder = os.path.join(home, ".ostrelterminal")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path["db"] = os.path.join(folder, "llm_stats.sqlite")
        make_database(path["db"], args.rows)

    web = FirstStartServer(lang="en_US.UTF-8", prepare=prepare)
    try:
        cookie = settings_session(web, "correct-horse-42")
        start, end = START_MS + 40 * DAY_MS, START_MS + 70 * DAY_MS
        target = f"/api/llm/stats?fromMs={start}&toMs={end}"
        script = ";\n".join(statements(from_ms=start, to_ms=end)) + ";\n"
        route, anchor = [], []
        for round_index in range(args.rounds + 1):
            began = time.perf_counter()
            status, _, _ = api_call(web.config_port, cookie, "GET", target)
            took = time.perf_counter() - began
            assert status == 200, status
            began = time.perf_counter()
            subprocess.run(["sqlite3", "-readonly", path["db"]], input=script, text=True, check=True,
                           stdout=subprocess.DEVNULL)
            anchor_took = time.perf_counter() - began
            if round_index:  # the first round warms the page cache for both
                route.append(took * 1000)
                anchor.append(anchor_took * 1000)
        r, a = statistics.median(route), statistics.median(anchor)
        print(f"GET /api/llm/stats, 30 days of {args.rows} rows: median {r:.1f} ms; sqlite3 with the same five "
              f"statements: median {a:.1f} ms; ratio {r / a:.2f} (target <= 1.3)")
    finally:
        web.stop()


if __name__ == "__main__":
    main()
