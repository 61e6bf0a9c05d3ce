"""A loopback OpenAI-compatible chat server for the client tests (127.0.0.1 only, bounded)."""

from __future__ import annotations

import http.server
import json
import threading
import time

class ChatServer:
    """An OpenAI-compatible /chat/completions endpoint on 127.0.0.1 that records each request.

    `reply` (status, JSON body) and `delay` (seconds before answering) set what it answers.
    It serves at most `max_requests` requests and shuts itself down after `lifetime` seconds.
    """

    def __init__(self, max_requests: int = 50, lifetime: float = 60.0) -> None:
        self.requests: list[dict] = []
        self.reply: tuple[int, dict] = (200, completion("hello", finish_reason="stop"))
        self.delay = 0.0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the handler API's name
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                server.requests.append({"path": self.path, "headers": dict(self.headers),
                                        "body": json.loads(raw or b"null")})
                if len(server.requests) > max_requests:
                    self.send_error(503)
                    return
                if server.delay:
                    time.sleep(server.delay)
                status, body = server.reply
                data = json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (time-out test)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._stopper = threading.Timer(lifetime, self.stop)
        self._stopper.daemon = True
        self._thread.start()
        self._stopper.start()

    def stop(self) -> None:
        self._stopper.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()


def completion(content, *, finish_reason="stop", model="served-model") -> dict:
    return {"id": "c1", "object": "chat.completion", "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                         "finish_reason": finish_reason}]}
