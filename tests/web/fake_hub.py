#!/usr/bin/python3
"""A stand-in model hub for the download tests, on plain HTTP at 127.0.0.1 and a given port. It serves
both listing forms and the files with "Range" support:
  GET  /api/models/{repo}/tree/main                  a JSON array of {type, path, size, lfs: {oid}}
  GET  /{repo}/resolve/main/{path}                   the file
  GET  /api/v1/models/{repo}/repo/files              {"Code": 200, "Data": {"Files": [{Path, Type, Size, Sha256}]}}
  GET  /api/v1/models/{repo}/repo?FilePath={path}    the file
The test scripts it over HTTP:
  POST /_repo   {"name": repo, "files": [{"path", "source" (a file on disk), "size" (listed; null leaves it
                out), "sha256" (listed; null leaves it out), "cut": once, send this many bytes then drop the
                connection, "stall": once, send this many bytes then go silent, "ignore_range": answer 200}]}
  GET  /_log    every request so far as [method, path with query, Range header or null]
Run: fake_hub.py --port P."""

import argparse
import asyncio
import hashlib
import json
import os

from aiohttp import web


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    repos = {}
    log = []

    @web.middleware
    async def record(request, handler):
        if not request.path.startswith("/_"):
            log.append([request.method, request.path_qs, request.headers.get("Range")])
        return await handler(request)

    async def set_repo(request):
        body = await request.json()
        repos[body["name"]] = {f["path"]: dict(f) for f in body["files"]}
        return web.json_response({"ok": True})

    async def get_log(_):
        return web.json_response(log)

    def listed(repo):
        if repo not in repos:
            raise web.HTTPNotFound()
        return repos[repo].values()

    async def hf_tree(request):
        entries = [{"type": "directory", "path": "nested", "oid": "0" * 40}]
        for f in listed(request.match_info["repo"]):
            entry = {"type": "file", "path": f["path"], "oid": "1" * 40}
            if f.get("size") is not None:
                entry["size"] = f["size"]
            if f.get("sha256"):
                entry["lfs"] = {"oid": f["sha256"], "size": f.get("size") or 0, "pointerSize": 130}
            entries.append(entry)
        return web.json_response(entries)

    async def ms_files(request):
        files = [{"Path": "nested", "Type": "tree", "Size": 0}]
        for f in listed(request.match_info["repo"]):
            entry = {"Path": f["path"], "Type": "Blob", "Name": os.path.basename(f["path"])}
            if f.get("size") is not None:
                entry["Size"] = f["size"]
            if f.get("sha256"):
                entry["Sha256"] = f["sha256"]
            files.append(entry)
        # Nested and repeated: the client walks the whole value and keeps one entry per path.
        return web.json_response({"Code": 200, "Data": {"Files": files, "Again": {"Files": files[-1:]}}})

    async def serve(request, repo, path):
        files = repos.get(repo, {})
        if path not in files:
            raise web.HTTPNotFound()
        f = files[path]
        size = os.path.getsize(f["source"])
        start = 0
        ranged = request.headers.get("Range")
        if ranged and not f.get("ignore_range"):
            start = int(ranged.split("=")[1].split("-")[0])
            if start >= size:
                return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
        response = web.StreamResponse(status=206 if start else 200)
        response.content_length = size - start
        response.content_type = "application/octet-stream"
        if start:
            response.headers["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
        await response.prepare(request)
        cut, stall = f.pop("cut", None), f.pop("stall", None)
        with open(f["source"], "rb") as src:
            src.seek(start)
            if cut is not None:
                await response.write(src.read(cut))
                await asyncio.sleep(0.2)
                request.transport.close()
                return response
            if stall is not None:
                await response.write(src.read(stall))
                await asyncio.sleep(3600)
            while True:
                chunk = src.read(1 << 20)
                if not chunk:
                    break
                await response.write(chunk)
        await response.write_eof()
        return response

    async def hf_file(request):
        return await serve(request, request.match_info["repo"], request.match_info["path"])

    async def ms_file(request):
        return await serve(request, request.match_info["repo"], request.query.get("FilePath", ""))

    app = web.Application(middlewares=[record])
    app.router.add_post("/_repo", set_repo)
    app.router.add_get("/_log", get_log)
    app.router.add_get("/api/models/{repo:.+}/tree/main", hf_tree)
    app.router.add_get("/api/v1/models/{repo:.+}/repo/files", ms_files)
    app.router.add_get("/api/v1/models/{repo:.+}/repo", ms_file)
    app.router.add_get("/{repo:.+}/resolve/main/{path:.+}", hf_file)
    web.run_app(app, host="127.0.0.1", port=args.port, print=None, handle_signals=True)


if __name__ == "__main__":
    main()
