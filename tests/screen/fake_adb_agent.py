#!/usr/bin/env python3
"""adb for the screen-sharing agent tests: one device, "fake1", that answers the calls the screen
server makes and records each of them (one line per call in $FAKE_ADB_DIR/calls.txt). The agent's
command line starts fake_ssa.py in this process's place, so killing adb kills the agent.

Environment: FAKE_ADB_DIR (state), FAKE_ADB_H264 (the stream), FAKE_ADB_FOREIGN (set: before the agent
connects, setpriv at this path makes a process of the user "nobody" connect to its port first)."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROPS = ("==QUARN_MODEL==\nFake Phone\n==QUARN_SIZE==\nPhysical size: 1080x2400\n==QUARN_DENSITY==\n"
         "Physical density: 420\n==QUARN_ROTATION==\n0\n")


def main():
    state = os.environ["FAKE_ADB_DIR"]
    args = sys.argv[1:]
    with open(os.path.join(state, "calls.txt"), "a") as f:
        f.write(" ".join(args) + "\n")
    if args[:1] == ["devices"]:
        print("List of devices attached\nfake1\tdevice\n")
        return 0
    if args[:2] != ["-s", "fake1"]:
        return 0
    rest = args[2:]
    if rest[:1] == ["shell"]:
        line = rest[1] if len(rest) > 1 else ""
        if line.startswith("echo ==QUARN_MODEL=="):
            sys.stdout.write(PROPS)
        elif line == "getprop ro.product.cpu.abi":
            print("arm64-v8a")
        elif line == "getprop ro.product.cpu.abilist":
            print("arm64-v8a,armeabi-v7a")
        elif line.startswith("stat -c %s"):
            return 1
        elif line == "command -v screenrecord":
            print("/system/bin/screenrecord")
        elif line.startswith("CLASSPATH="):
            # adb's own output goes nowhere: keep the agent's complaints where a failing test shows them.
            err = os.open(os.path.join(state, "agent.err"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            os.dup2(err, 2)
            if os.environ.get("FAKE_ADB_FOREIGN"):  # the path of setpriv
                port = line.split("--socket=quarn-ssa-")[1].split()[0]
                subprocess.run([os.environ["FAKE_ADB_FOREIGN"], "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                                sys.executable, "-c",
                                "import socket; s = socket.create_connection(('127.0.0.1', %s)); "
                                "s.sendall(b'C'); import time; time.sleep(1)" % port], timeout=10)
            os.execv(sys.executable, [sys.executable, os.path.join(HERE, "fake_ssa.py"), state,
                                      os.environ["FAKE_ADB_H264"], line])
        return 0
    if rest[:1] == ["exec-out"]:
        with open(os.environ["FAKE_ADB_H264"], "rb") as f:
            data = f.read()
        try:
            while True:  # until the server goes away
                for i in range(0, len(data), 4096):
                    sys.stdout.buffer.write(data[i:i + 4096])
                    sys.stdout.buffer.flush()
                    time.sleep(0.005)
        except BrokenPipeError:
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
