#!/usr/bin/python3
# Test SMTP server (Debian's python3-aiosmtpd 1.4) on three loopback ports:
#   submission  STARTTLS offered; AUTH (PLAIN, LOGIN) only after STARTTLS, and required
#   smtps       implicit TLS; AUTH required
#   plain       no STARTTLS, AUTH optional and allowed in clear: the "relay without STARTTLS"
# Credentials come from Dovecot's passwd-files (one per user in --users), read on every AUTH and
# delivery so users added at run time work.
# Each accepted message is spooled as <id>.eml plus <id>.json (envelope), the .json written last;
# recipients that are Dovecot users are delivered over LMTP before the reply to DATA.
# Recipients matching --reject / --tempfail make DATA fail with 554 / 451 (nothing spooled).
# Run with /usr/bin/python3: a pyenv python3 on PATH does not see Debian's modules.
import warnings
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
import argparse, fnmatch, itertools, json, os, signal, smtplib, ssl, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--submission-port", type=int, required=True)
ap.add_argument("--smtps-port", type=int, required=True)
ap.add_argument("--plain-port", type=int, required=True)
ap.add_argument("--lmtp-port", type=int, required=True)
ap.add_argument("--users", required=True, help="folder of Dovecot passwd-files")
ap.add_argument("--spool", required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--reject", default="reject-*@*")
ap.add_argument("--tempfail", default="tempfail-*@*")
args = ap.parse_args()
counter = itertools.count(1)


def load_users():
    users = {}
    for name in os.listdir(args.users):
        try:
            with open(os.path.join(args.users, name)) as f:
                for line in f:
                    parts = line.rstrip("\n").split(":")
                    if len(parts) >= 2 and parts[1].startswith("{PLAIN}"):
                        users[parts[0].lower()] = parts[1][len("{PLAIN}"):]
        except OSError:
            pass  # removed or still being written
    return users


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    user = auth_data.login.decode("utf-8", "replace")
    ok = load_users().get(user.lower()) == auth_data.password.decode("utf-8", "replace")
    return AuthResult(success=ok, handled=False, auth_data=user if ok else None)


def write_atomic(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Handler:
    def __init__(self, kind):
        self.kind = kind

    async def handle_DATA(self, server, session, envelope):
        rcpts = envelope.rcpt_tos
        if any(fnmatch.fnmatch(r.lower(), args.reject) for r in rcpts):
            return "554 5.7.1 Rejected by test rule"
        if any(fnmatch.fnmatch(r.lower(), args.tempfail) for r in rcpts):
            return "451 4.3.0 Temporary failure by test rule"
        content = envelope.original_content or envelope.content
        users = load_users()
        local = [r for r in rcpts if r.lower() in users]
        if local:
            try:
                # One transaction per recipient: LMTP answers DATA once per recipient and
                # smtplib reads only the first answer, which desynchronises the session.
                for rcpt in local:
                    with smtplib.LMTP(args.host, args.lmtp_port, timeout=10) as lmtp:
                        refused = lmtp.sendmail(envelope.mail_from, [rcpt], content)
                    if refused:
                        return "451 4.3.0 LMTP refused: " + ",".join(refused)
            except Exception as e:
                return f"451 4.3.0 LMTP delivery failed: {e}"
        msg_id = f"{time.time_ns() // 1000000}-{os.getpid()}-{next(counter)}"
        base = os.path.join(args.spool, msg_id)
        write_atomic(base + ".eml", content)
        meta = {
            "id": msg_id, "port": self.kind, "mail_from": envelope.mail_from, "rcpt_tos": rcpts,
            "mail_options": envelope.mail_options, "rcpt_options": envelope.rcpt_options,
            "auth_user": session.auth_data, "tls": self.kind == "smtps" or session.ssl is not None,
            "delivered_lmtp": local,
        }
        write_atomic(base + ".json", json.dumps(meta).encode())
        return "250 2.0.0 OK queued as " + msg_id


def main():
    os.makedirs(args.spool, exist_ok=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    common = dict(hostname=args.host, authenticator=authenticator, data_size_limit=50 * 1024 * 1024,
                  decode_data=False, enable_SMTPUTF8=True)
    servers = [
        Controller(Handler("submission"), port=args.submission_port, tls_context=ctx,
                   require_starttls=False, auth_required=True, auth_require_tls=True, **common),
        Controller(Handler("smtps"), port=args.smtps_port, ssl_context=ctx,
                   auth_required=True, auth_require_tls=False, **common),
        Controller(Handler("plain"), port=args.plain_port,
                   auth_required=False, auth_require_tls=False, **common),
    ]
    for s in servers:
        s.start()
    print(f"smtp up: submission={args.submission_port} smtps={args.smtps_port} plain={args.plain_port}", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    # Spool files are complete once renamed, so there is nothing to flush: a graceful
    # Controller.stop() only adds seconds to every test run.
    os._exit(0)


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
