"""Sends one DebugStart over a persistent request connection (the benchmark's C++ client speaks only the
plain connections) and prints the answer as JSON.
Usage: start_launch.py PORT SECRET TOKEN SESSION NAME"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "client"))
from vrq_client import RequestConnection  # noqa: E402

port, secret, token, session, name = sys.argv[1:6]
rc = RequestConnection.connect("127.0.0.1", int(port), secret, token)
response = rc.call({"DebugStart": {"session_id": session, "launch_name": name}})
print(json.dumps(response.messages[0][0]))
rc.close()
