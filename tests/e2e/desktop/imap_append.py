#!/usr/bin/python3
"""Appends messages to a mailbox over plain IMAP in one session.

usage: imap_append.py <host> <port> <user> <password> <count> <flags> <subject-prefix> [from-name] [header]
Each message is from "<from-name> <sender@example.org>" with the subject "<prefix> <n>" (or the
prefix alone when count is 1); flags is an IMAP flag list such as "" or "\\Seen"; header is one
extra header line (for example "X-Spam-Flag: YES").
"""
import imaplib
import sys
import time
from email.utils import formatdate

host, port, user, password, count, flags, prefix = sys.argv[1:8]
name = sys.argv[8] if len(sys.argv) > 8 else "Sender"
extra = sys.argv[9] + "\r\n" if len(sys.argv) > 9 and sys.argv[9] else ""
count = int(count)
m = imaplib.IMAP4(host, int(port))
m.login(user, password)
for n in range(1, count + 1):
    subject = prefix if count == 1 else "%s %d" % (prefix, n)
    body = ("From: %s <sender@example.org>\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n"
            "Message-ID: <%s.%d.%d@example.org>\r\n%sContent-Type: text/plain; charset=utf-8\r\n\r\nHello %d\r\n"
            % (name, user, subject, formatdate(localtime=False), prefix.replace(" ", "-").replace("<", "").replace(">", "").replace("&", ""),
               n, int(time.time() * 1000), extra, n))
    typ, _ = m.append("INBOX", "(%s)" % flags if flags else None, None, body.encode("utf-8"))
    if typ != "OK":
        sys.exit("append failed: %s" % typ)
m.logout()
