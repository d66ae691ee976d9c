"""Sends DebugStart over one persistent request connection (the benchmark's C++ client speaks only the
plain connections): for each launch name read from standard input, one request, its answer printed as one
line of JSON. Ends at the end of its input.
Usage: start_launch.py PORT SECRET TOKEN SESSION"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "client"))
from vrq_client import RequestConnection  # noqa: E402

port, secret, token, session = sys.argv[1:5]
rc = RequestConnection.connect("127.0.0.1", int(port), secret, token)
for line in sys.stdin:
    name = line.strip()
    if not name:
        continue
    response = rc.call({"DebugStart": {"session_id": session, "launch_name": name}})
    print(json.dumps(response.messages[0][0]), flush=True)
rc.close()
