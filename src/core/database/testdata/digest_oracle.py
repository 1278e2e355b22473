#!/usr/bin/python3
# Independent table digests of an SQLite archive: digest_oracle.py FILE TABLE...
# Prints one line per table: "<table> <rows> <sha256>".
import datetime
import hashlib
import sqlite3
import sys

ESCAPES = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}


def quote(value):
    raw = value if isinstance(value, bytes) else value.encode('utf-8', 'surrogateescape')
    out = ['"']
    for ch in raw.decode('utf-8', 'surrogateescape'):
        o = ord(ch)
        if 0xDC80 <= o <= 0xDCFF:
            out.append('\\ufffd')
        elif ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def utc_text(text):
    s = text[:-1] if text.endswith('Z') else text
    try:
        t = datetime.datetime.fromisoformat(s)
    except ValueError:
        return None
    if t.tzinfo is not None:
        t = t.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    out = t.strftime('%Y-%m-%d %H:%M:%S')
    if t.microsecond:
        out += ('.%06d' % t.microsecond).rstrip('0')
    return out


def cell(value, is_time):
    if value is None:
        return 'null'
    if isinstance(value, int):
        return '"%d"' % value
    if isinstance(value, float):
        raise SystemExit('float cell')
    if isinstance(value, str) and is_time:
        t = utc_text(value)
        if t is not None:
            return '"%s"' % t
    return quote(value)


def key_bytes(value):
    if isinstance(value, bytes):
        return value
    return str(value).encode('utf-8', 'surrogateescape')


def digest(db, table):
    info = db.execute('SELECT name,type,pk FROM pragma_table_xinfo(?) WHERE hidden=0 ORDER BY cid', (table,)).fetchall()
    names = [r[0] for r in info]
    times = [r[1].upper() in ('DATE', 'DATETIME', 'TIMESTAMP') for r in info]
    keys = [names.index(r[0]) for r in sorted((r for r in info if r[2] > 0), key=lambda r: r[2])]
    cols = ','.join('"%s"' % n for n in names)
    rows = db.execute('SELECT %s FROM "%s"' % (cols, table)).fetchall()
    rows.sort(key=lambda r: [key_bytes(r[k]) for k in keys])
    h = hashlib.sha256()
    h.update(('[' + ','.join(quote(n) for n in names) + ']\n').encode())
    for r in rows:
        h.update(('[' + ','.join(cell(v, t) for v, t in zip(r, times)) + ']\n').encode('utf-8'))
    return len(rows), h.hexdigest()


def main():
    db = sqlite3.connect(sys.argv[1])
    db.text_factory = lambda b: b.decode('utf-8', 'surrogateescape')
    for table in sys.argv[2:]:
        n, sha = digest(db, table)
        print(table, n, sha)


main()
