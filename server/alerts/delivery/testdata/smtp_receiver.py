#!/usr/bin/python3
"""A real SMTP server for the delivery tests (Debian's python3-aiosmtpd).

Listens on 127.0.0.1:PORT and appends one JSON line per accepted message to OUT: the envelope,
the decoded subject, from, to and body, whether the session ran over TLS and who logged in.
--mode starttls offers STARTTLS (and requires it before MAIL), --mode tls speaks TLS from the
first byte, --mode plain has no TLS. With --user/--password, AUTH is offered (after TLS) and
required. A recipient whose local part starts with "reject" is refused with 550, one starting
with "busy" with 450. Writes OUT.ready once it accepts connections; runs until SIGTERM.
"""

import argparse
import email
import email.policy
import json
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Recorder:
    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0]
        if local.startswith("reject"):
            return "550 5.1.1 mailbox unavailable"
        if local.startswith("busy"):
            return "450 4.2.1 mailbox busy, try later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain",))
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "subject": str(msg["subject"] or ""),
            "from": str(msg["from"] or ""),
            "to": str(msg["to"] or ""),
            "date": str(msg["date"] or ""),
            "body": body.get_content() if body is not None else "",
            "tls": session.ssl is not None
            or server.transport.get_extra_info("sslcontext") is not None,
            "login": (session.login_data or b"").decode("utf-8", "replace")
            if isinstance(session.login_data, bytes)
            else str(session.login_data or ""),
        }
        with self.lock, open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return "250 Message accepted"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", choices=["starttls", "tls", "plain"], default="starttls")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    args = ap.parse_args()

    ctx = None
    if args.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    kwargs = {}
    if args.user:

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (
                auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode()
            )
            # handled=False: smtp_AUTH answers 535 itself on failure.
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs.update(authenticator=authenticator, auth_required=True)
        # With TLS from the first byte aiosmtpd does not see a TLS session of its own.
        kwargs["auth_require_tls"] = args.mode == "starttls"
    if args.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    elif args.mode == "tls":
        kwargs.update(ssl_context=ctx)

    controller = Controller(
        Recorder(args.out), hostname="127.0.0.1", port=args.port, ready_timeout=10, **kwargs
    )
    controller.start()
    with open(args.out + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # Bounded: a test that forgets to stop the server does not leave it running for long.
    stop.wait(600)
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
