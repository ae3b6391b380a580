#!/usr/bin/env python3
"""Writes the built-in zone table: every zone of a zone-file tree with the POSIX rule that closes
its file (TZif version 2 and later), so the executable can resolve zones where no zone files are
installed. Usage: gen_zone_rules.py <zoneinfo dir> <output .cpp>"""
import os
import sys


def footer_rule(path):
    with open(path, 'rb') as f:
        data = f.read()
    if not data.startswith(b'TZif') or data[4:5] not in (b'2', b'3', b'4'):
        return None
    if not data.endswith(b'\n'):
        return None
    start = data.rfind(b'\n', 0, len(data) - 1)
    if start < 0:
        return None
    rule = data[start + 1:-1]
    if not rule or any(c < 0x20 or c > 0x7e for c in rule):
        return None
    return rule.decode('ascii')


def main():
    root, out = sys.argv[1], sys.argv[2]
    rules = {'UTC': 'UTC0', 'Etc/UTC': 'UTC0'}
    if os.path.isdir(root):
        for dirpath, dirnames, filenames in os.walk(root):
            rel_dir = os.path.relpath(dirpath, root)
            if rel_dir.split(os.sep)[0] in ('posix', 'right'):
                dirnames[:] = []
                continue
            for name in filenames:
                rel = os.path.normpath(os.path.join(rel_dir, name))
                if rel in ('localtime', 'posixrules') or '.' in name:
                    continue
                try:
                    rule = footer_rule(os.path.join(dirpath, name))
                except OSError:
                    rule = None
                if rule:
                    rules[rel.replace(os.sep, '/')] = rule
    lines = ['// Generated at build time by cmake/gen_zone_rules.py from ' + root + '; do not edit.',
             '#include "config/zone_rules.hpp"', '', 'namespace qv::config::detail {', '',
             'const ZoneRule kZoneRules[] = {']
    for name in sorted(rules):
        lines.append('    {"%s", "%s"},' % (name, rules[name].replace('\\', '\\\\').replace('"', '\\"')))
    lines += ['};', 'const size_t kZoneRuleCount = sizeof(kZoneRules) / sizeof(kZoneRules[0]);', '',
              '}  // namespace qv::config::detail', '']
    text = '\n'.join(lines)
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
