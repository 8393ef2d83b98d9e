#!/usr/bin/python3
"""A mail server for the tests, on Debian's aiosmtpd: every message it accepts is written to the
folder given, as <n>.eml (the message as received) beside <n>.json (the envelope: sender,
recipients, the login used and whether the session was encrypted). Each file appears whole, by
a rename. Prints "ready" once it accepts connections; runs until it is terminated.

    smtp_sink.py --port 2525 --folder DIR [--user NAME --password WORD] [--cert PEM --key PEM]

With --user, a login is required (over plain text too: the tests have no certificate to spare);
with --cert and --key, STARTTLS is offered and required.
"""
import argparse
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    def _write(self, name, data):
        part = os.path.join(self.folder, name + ".part")
        with open(part, "wb") as f:
            f.write(data)
        os.rename(part, os.path.join(self.folder, name))

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        login = session.auth_data.login.decode() if session.auth_data else None
        self._write(str(n) + ".eml", envelope.original_content or envelope.content)
        self._write(str(n) + ".json", json.dumps({
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "login": login,
            "tls": session.ssl is not None,
        }).encode())
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    def authenticate(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login.decode() == args.user
              and data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=data if ok else None)

    options = {}
    if args.user:
        options.update(authenticator=authenticate, auth_required=True, auth_require_tls=False)
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        options.update(tls_context=context, require_starttls=True)
    controller = Controller(Saver(args.folder), hostname="127.0.0.1", port=args.port, **options)
    controller.start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
