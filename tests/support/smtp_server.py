"""A private SMTP server for the tests (aiosmtpd), run by tests/support/smtp_server.cc.

Listeners on 127.0.0.1, each on a port the system chose:
  starttls        STARTTLS required, AUTH PLAIN LOGIN XOAUTH2
  tls             implicit TLS, AUTH PLAIN LOGIN XOAUTH2
  starttls_plain  STARTTLS required, AUTH PLAIN LOGIN only (no XOAUTH2)
  tls_noauth      implicit TLS, no AUTH offered at all
  plain           no TLS offered at all
  slow            implicit TLS like "tls", but every MAIL, RCPT and DATA is answered after 0.5 s
  defer           implicit TLS like "tls", but every MAIL is answered 451 (nothing is ever accepted)
  untrusted       implicit TLS like "tls", with a certificate that no test trusts (--untrusted-cert)

Recipients whose local part starts with "reject" get 550, with "tempfail" 451. The end of a
message with a recipient starting with "spam" gets 554 (nothing delivered); with "cut" the message
is delivered and the connection closed without a reply to its end; with "late" it is delivered and
answered --late-reply seconds later (a server that scans mail before it answers); with "hold" it is
delivered and nothing more happens until SIGUSR1 has come (the test releases it; from then on such
messages go on at once): then the end is answered, or, for "holdcut", the connection closed without
a reply; with "noquit" it is accepted and QUIT is never answered. Every accepted
message is written to OUT/<n>.eml (the bytes as received) with OUT/<n>.json (envelope, sign-in,
listener), each through a temporary name and a rename. Prints one JSON line with the ports, then
serves until SIGTERM.
"""

import argparse
import asyncio
import base64
import itertools
import json
import os
import signal
import ssl
import logging
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd itself still sets the deprecated Session.login_data on every sign-in and logs a
# warning about it each time.
logging.getLogger("mail.log").setLevel(logging.ERROR)


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--user", action="append", default=[], help="login:password")
    p.add_argument("--token", action="append", default=[], help="login:access-token")
    p.add_argument("--late-reply", type=float, required=True, help="seconds")
    p.add_argument("--untrusted-cert", required=True)
    p.add_argument("--untrusted-key", required=True)
    return p.parse_args()


class Handler:
    def __init__(self, out, tokens, late_reply, released):
        self.out = out
        self.tokens = tokens
        self.late_reply = late_reply
        self.released = released
        self.counter = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if local.startswith("tempfail"):
            return "451 4.3.0 Mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        local_parts = [a.split("@")[0].lower() for a in envelope.rcpt_tos]
        if any(p.startswith("spam") for p in local_parts):
            return "554 5.7.1 Message refused as spam"
        n = next(self.counter)
        login = getattr(session.auth_data, "login", None)
        if isinstance(login, bytes):
            login = login.decode("utf-8", "replace")
        record = {
            "listener": server.tv_listener,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login,
            "mechanism": getattr(session, "tv_mechanism", None),
            "tls": server.tv_implicit_tls or server._tls_protocol is not None,
        }
        write_atomic(os.path.join(self.out, "%d.eml" % n), envelope.original_content)
        write_atomic(os.path.join(self.out, "%d.json" % n), json.dumps(record).encode())
        if any(p.startswith("hold") for p in local_parts):
            await self.released.wait()
            local_parts = [p.removeprefix("hold") for p in local_parts]
        if any(p.startswith("cut") for p in local_parts):
            server.transport.abort()
        elif any(p.startswith("late") for p in local_parts):
            await asyncio.sleep(self.late_reply)
        session.tv_mute_quit = any(p.startswith("noquit") for p in local_parts)
        return "250 2.0.0 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        if getattr(session, "tv_mute_quit", False):
            await asyncio.sleep(3600)
        return "221 Bye"

    async def auth_XOAUTH2(self, server, args):
        # Clients may send the initial response with the command or after an empty challenge.
        if len(args) == 1:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=False)
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                return AuthResult(success=False, handled=False)
        fields = dict(
            part.split("=", 1) for part in blob.decode("utf-8", "replace").split("\x01") if "=" in part
        )
        user = fields.get("user", "")
        token = fields.get("auth", "").removeprefix("Bearer ")
        if self.tokens.get(user) == token:
            server.session.tv_mechanism = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        return AuthResult(success=False, handled=False)


class SlowHandler(Handler):
    """Answers late but steadily: a send through it takes longer than a short idle bound."""

    DELAY = 0.5

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await asyncio.sleep(self.DELAY)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        await asyncio.sleep(self.DELAY)
        return await super().handle_RCPT(server, session, envelope, address, rcpt_options)

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.DELAY)
        return await super().handle_DATA(server, session, envelope)


class DeferHandler(Handler):
    """A server that cannot take mail for now: every sender is answered 451."""

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        return "451 4.3.2 System not accepting network messages, try again later"


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def make_authenticator(users):
    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        if users.get(login) == password:
            session.tv_mechanism = mechanism
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    return authenticator


async def main():
    args = parse_args()
    users = dict(u.split(":", 1) for u in args.user)
    tokens = dict(t.split(":", 1) for t in args.token)
    released = asyncio.Event()
    handler = Handler(args.out, tokens, args.late_reply, released)
    slow_handler = SlowHandler(args.out, tokens, args.late_reply, released)
    slow_handler.counter = handler.counter
    defer_handler = DeferHandler(args.out, tokens, args.late_reply, released)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    untrusted_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    untrusted_context.load_cert_chain(args.untrusted_cert, args.untrusted_key)
    authenticator = make_authenticator(users)

    listeners = {
        "starttls": (False, dict(tls_context=context, require_starttls=True)),
        "tls": (True, dict(auth_require_tls=False)),
        "starttls_plain": (False, dict(tls_context=context, require_starttls=True,
                                       auth_exclude_mechanism=["XOAUTH2"])),
        "tls_noauth": (True, dict(auth_require_tls=True)),
        "plain": (False, dict()),
        "slow": (True, dict(auth_require_tls=False)),
        "defer": (True, dict(auth_require_tls=False)),
        "untrusted": (True, dict(auth_require_tls=False)),
    }
    handlers = {"slow": slow_handler, "defer": defer_handler}
    loop = asyncio.get_running_loop()
    ports = {}
    servers = []
    for name, (implicit, kwargs) in listeners.items():
        def factory(name=name, implicit=implicit, kwargs=kwargs):
            smtp = SMTP(handlers.get(name, handler), hostname="localhost", data_size_limit=None,
                        authenticator=authenticator, loop=loop, **kwargs)
            smtp.tv_listener = name
            smtp.tv_implicit_tls = implicit
            return smtp
        tls = untrusted_context if name == "untrusted" else context
        server = await loop.create_server(factory, host="127.0.0.1", port=0, ssl=tls if implicit else None)
        ports[name] = server.sockets[0].getsockname()[1]
        servers.append(server)

    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    loop.add_signal_handler(signal.SIGUSR1, released.set)
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    await stop
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
