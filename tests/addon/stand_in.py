#!/usr/bin/env python3
"""The two servers that the add-on's test puts on 127.0.0.1: the Supervisor as the add-on sees it
(GET /services/mqtt with its bearer token, answered with a file's JSON, or 401 without the token),
and a folder served to the image's build (the source tarball). Each logs one line a request on
standard error and writes the port it listens on to a file once it listens."""
import argparse
import http.server
import json
import os


def supervisor(token, answer_file, status):
    class Supervisor(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.headers.get("Authorization") != "Bearer " + token:
                self.reply(401, {"result": "error", "message": "Unauthorized"})
            elif self.path != "/services/mqtt":
                self.reply(404, {"result": "error", "message": "Not found"})
            else:
                with open(answer_file, encoding="utf-8") as f:
                    self.reply(status, json.load(f))

        def reply(self, code, body):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Supervisor


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    sub = parser.add_subparsers(dest="what", required=True)
    sup = sub.add_parser("supervisor")
    sup.add_argument("--token-file", required=True)
    sup.add_argument("--answer", required=True, help="the JSON of the answer to /services/mqtt")
    sup.add_argument("--status", type=int, default=200)
    files = sub.add_parser("files")
    files.add_argument("folder")
    args = parser.parse_args()

    if args.what == "supervisor":
        with open(args.token_file, encoding="utf-8") as f:
            handler = supervisor(f.read().strip(), args.answer, args.status)
    else:
        folder = args.folder

        class Files(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=folder, **k)

        handler = Files
    server = http.server.HTTPServer(("127.0.0.1", args.port), handler)
    with open(args.port_file + ".new", "w", encoding="utf-8") as f:
        f.write(f"{server.server_address[1]}\n")
    # The file appears whole, once the port is in it.
    os.rename(args.port_file + ".new", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
