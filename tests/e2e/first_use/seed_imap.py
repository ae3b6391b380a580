#!/usr/bin/python3
"""Appends a mailbox's worth of everyday mail to one IMAP folder in one session.

usage: seed_imap.py <host> <port> <user> <password> <folder> <count> <subject-prefix> [hours-apart] [hours-ago]
The folder is created when missing. Senders rotate through names with and without accents
(sent as encoded words); every seventh message is an HTML newsletter. Dates count back from
<hours-ago> (default 1) hours before now, <hours-apart> hours (default 3) between neighbours, so
the newest is the last appended; the server's arrival date is the same as the Date header.
Messages are appended unread, except every fourth.
"""
import imaplib
import sys
import time
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import format_datetime
from datetime import datetime, timedelta, timezone

host, port, user, password, folder, count, prefix = sys.argv[1:8]
hours = float(sys.argv[8]) if len(sys.argv) > 8 else 3.0
ago = float(sys.argv[9]) if len(sys.argv) > 9 else 1.0
count = int(count)

SENDERS = [
    ("Émilie Durand", "emilie@example.fr"),
    ("Zoë Åström", "zoe@example.se"),
    ("Ada Lovelace", "ada@example.org"),
    ("Łukasz Żółw", "lukasz@example.pl"),
    ("", "noreply@service.example"),
    ("Grace Hopper", "grace@example.org"),
    ("Ørjan Ødegård", "orjan@example.no"),
]

NEWSLETTER = """<html><body style="margin:0;background:#f4f4f7">
<table width="100%" cellpadding="0" cellspacing="0"><tr><td align="center">
<table width="600" cellpadding="0" cellspacing="0" style="background:#ffffff;font-family:Arial,sans-serif">
<tr><td style="background:#1e40af;color:#ffffff;padding:24px;font-size:22px;font-weight:bold">The Weekly Brief #{n}</td></tr>
<tr><td style="padding:24px;color:#333333;font-size:15px;line-height:1.5">
<h2 style="margin-top:0">What happened this week</h2>
<p>Three stories worth your time, picked by the editors. Read them over coffee.</p>
<ul><li>Rivers of the north, mapped again</li><li>A quiet year for comets</li><li>Why bread rises</li></ul>
<p><a href="https://news.example.org/brief/{n}" style="background:#1e40af;color:#ffffff;padding:10px 18px;border-radius:6px;text-decoration:none">Read the brief</a></p>
</td></tr>
<tr><td style="padding:16px 24px;color:#888888;font-size:12px">You receive this because you subscribed. <a href="https://news.example.org/unsubscribe">Unsubscribe</a></td></tr>
</table></td></tr></table></body></html>"""

now = datetime.now(timezone.utc)
m = imaplib.IMAP4(host, int(port))
m.login(user, password)
if folder.upper() != "INBOX":
    m.create('"%s"' % folder)  # fails harmlessly when it exists
for n in range(1, count + 1):
    name, addr = SENDERS[n % len(SENDERS)]
    msg = EmailMessage()
    local, domain = addr.split("@")
    msg["From"] = Address(display_name=name, username=local, domain=domain)
    msg["To"] = user
    when = now - timedelta(hours=hours * (count - n) + ago)
    msg["Date"] = format_datetime(when)
    msg["Message-ID"] = "<%s.%d.%d@seed.example>" % (prefix.replace(" ", "-"), n, int(time.time() * 1000))
    if n % 7 == 0:
        msg["Subject"] = "The Weekly Brief #%d" % n
        msg.set_content("The Weekly Brief #%d: three stories worth your time." % n)
        msg.add_alternative(NEWSLETTER.replace("{n}", str(n)), subtype="html")
    else:
        msg["Subject"] = "%s %d" % (prefix, n)
        msg.set_content("Hello,\n\nthis is message %d of %s.\n\nBest regards\n" % (n, prefix))
    flags = "(\\Seen)" if n % 4 == 0 else None
    typ, _ = m.append('"%s"' % folder, flags, imaplib.Time2Internaldate(when.timestamp()), msg.as_bytes())
    if typ != "OK":
        sys.exit("append failed: %s" % typ)
m.logout()
