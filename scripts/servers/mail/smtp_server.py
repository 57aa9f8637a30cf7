"""SMTP server for the mail suites: aiosmtpd on loopback, AUTH required, every message kept as files.

Three listeners share one spool:
  --starttls-port  offers STARTTLS; AUTH is offered only after it (as on a real submission port)
  --tls-port       implicit TLS from the first byte
  --plain-port     no TLS at all (no STARTTLS offered)

A user logs in with a name from the users file and the common password (read from a file, never from
the command line). Each message is stored once per recipient as
  SPOOL/<recipient>/<time>-<connection>-<n>.eml   the message bytes exactly as received
  SPOOL/<recipient>/<time>-<connection>-<n>.json  envelope: sender, recipients, connection id, login
so a test reads what arrived and tells by the connection id how many connections delivered it.

Reserved domains (".invalid" never names a real host) show a real server's refusals to tests:
  <anything>@refused.invalid    550 5.1.1 at RCPT TO (user unknown: a permanent refusal)
  <anything>@deferred.invalid   450 4.2.1 at RCPT TO (mailbox busy: a temporary refusal)
  <anything>@small.invalid      takes messages of at most 64 KiB; a larger one is refused at the end of
                                DATA with 552 5.3.4 (message too big)
Every other recipient is accepted.

A recipient at vacation.invalid is away: like a simple out-of-office responder that heeds nothing, it
answers every message it gets with a vacation reply to the envelope sender. A sender whose local part is a
test user (userNN@any domain) finds the reply in that user's mailbox (--maildir-root), so a test sees what
the service and the responder make of each other over several cycles.
"""

import argparse
import asyncio
import email.parser
import email.policy
import email.utils
import itertools
import json
import os
import re
import signal
import ssl
import time
import uuid
from email.message import EmailMessage

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_SAFE = re.compile(r"[^a-z0-9._@+-]")


def _folder_name(address):
    name = _SAFE.sub("_", address.strip("<>").lower())
    return name.lstrip(".") or "_"


REFUSED_DOMAINS = {
    "refused.invalid": "550 5.1.1 <%s>: Recipient address rejected: User unknown",
    "deferred.invalid": "450 4.2.1 <%s>: Recipient address rejected: Mailbox busy, try again later",
}
SMALL_DOMAIN, SMALL_LIMIT = "small.invalid", 64 * 1024
VACATION_DOMAIN = "vacation.invalid"
_TEST_USER = re.compile(r"^user[0-9]+$")


def vacation_reply(responder, sender, original):
    """The reply of an out-of-office responder to a message, shaped as such responders send it."""
    headers = email.parser.BytesHeaderParser(policy=email.policy.default).parsebytes(original)
    reply = EmailMessage()
    reply["Date"] = email.utils.formatdate(localtime=True)
    reply["From"] = responder
    reply["To"] = sender
    reply["Subject"] = "Autosvar: " + str(headers.get("Subject", ""))
    reply["Message-ID"] = email.utils.make_msgid(domain=VACATION_DOMAIN)
    if headers.get("Message-ID"):
        reply["In-Reply-To"] = headers["Message-ID"]
        reply["References"] = headers["Message-ID"]
    reply["Auto-Submitted"] = "auto-replied (vacation)"
    reply["X-Auto-Response-Suppress"] = "All"
    reply.set_content("Hej!\n\nJag är på semester till och med den 4 januari och läser inte min e-post.\n"
                      "Brådskande ärenden: ring växeln.\n")
    return reply.as_bytes(policy=email.policy.SMTP)


def deliver(maildir_root, user, message):
    """Puts a message into a test user's maildir the maildir way, owned as the folder is."""
    folder = os.path.join(maildir_root, user)
    if not os.path.isdir(os.path.join(folder, "new")):
        return
    owner = os.stat(folder)
    name = "%d.P%dV%s.pendrix-smtp" % (time.time(), os.getpid(), uuid.uuid4().hex[:8])
    tmp = os.path.join(folder, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(message)
    os.chown(tmp, owner.st_uid, owner.st_gid)
    os.rename(tmp, os.path.join(folder, "new", name))


class SpoolHandler:
    def __init__(self, spool, maildir_root=None):
        self.spool = spool
        self.maildir_root = maildir_root
        self.counter = itertools.count(1)

    def answer_vacation(self, envelope):
        local = (envelope.mail_from or "").strip("<>").rpartition("@")[0].lower()
        if not self.maildir_root or not _TEST_USER.match(local):
            return
        for rcpt in envelope.rcpt_tos:
            if rcpt.rpartition("@")[2].lower() == VACATION_DOMAIN:
                deliver(self.maildir_root, local,
                        vacation_reply(rcpt, envelope.mail_from, envelope.original_content))

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        refusal = REFUSED_DOMAINS.get(address.rpartition("@")[2].lower())
        if refusal:
            return refusal % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if len(envelope.original_content) > SMALL_LIMIT and any(
                r.rpartition("@")[2].lower() == SMALL_DOMAIN for r in envelope.rcpt_tos):
            return "552 5.3.4 Message size exceeds fixed limit"
        conn = getattr(server, "pendrix_connection", None)
        if conn is None:
            conn = server.pendrix_connection = uuid.uuid4().hex[:12]
        n = next(self.counter)
        stem = "%d-%s-%06d" % (time.time_ns(), conn, n)
        login = session.auth_data.login.decode("utf-8", "replace") \
            if isinstance(session.auth_data, LoginPassword) else None
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "connection": conn,
            "login": login,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        }
        for rcpt in envelope.rcpt_tos:
            folder = os.path.join(self.spool, _folder_name(rcpt))
            os.makedirs(folder, exist_ok=True)
            # The .json is written last: a reader that sees it finds the message complete.
            for ext, data in ((".eml", envelope.original_content), (".json", json.dumps(meta).encode())):
                tmp = os.path.join(folder, "." + stem + ext)
                with open(tmp, "wb") as f:
                    f.write(data)
                os.rename(tmp, os.path.join(folder, stem + ext))
        self.answer_vacation(envelope)
        return "250 OK"


class Authenticator:
    def __init__(self, users, password):
        self.users = users
        self.password = password

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode("utf-8", "replace") in self.users
              and auth_data.password == self.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--users-file", required=True, help="one user name per line")
    p.add_argument("--password-file", required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--maildir-root", help="the test users' maildirs, for the vacation replies")
    a = p.parse_args()

    with open(a.users_file, encoding="utf-8") as f:
        users = {line.strip() for line in f if line.strip()}
    with open(a.password_file, "rb") as f:
        password = f.read().strip()
    os.makedirs(a.spool, exist_ok=True)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)

    handler = SpoolHandler(a.spool, a.maildir_root)
    auth = Authenticator(users, password)

    def factory(**kw):
        return lambda: SMTP(handler, hostname="pendrix-test-smtp", auth_required=True,
                            authenticator=auth, **kw)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = [
        loop.run_until_complete(loop.create_server(factory(tls_context=ctx), a.host, a.starttls_port)),
        # aiosmtpd counts only STARTTLS as TLS, so the implicit-TLS port must not ask for it again.
        loop.run_until_complete(loop.create_server(factory(auth_require_tls=False), a.host, a.tls_port,
                                                   ssl=ctx)),
        loop.run_until_complete(loop.create_server(factory(auth_require_tls=False), a.host, a.plain_port)),
    ]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print("smtp: listening", flush=True)
    try:
        loop.run_forever()
    finally:
        for s in servers:
            s.close()


if __name__ == "__main__":
    main()
