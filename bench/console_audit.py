#!/usr/bin/python3
"""How fast the browser console's 감사 기록 answers over a large trail: a
Tarn_Server with its audit trail on is started once (so its store makes the
table and its indexes), then 1,000,000 events (30 days of room sessions in
100 rooms: openings, logins, joins, leaves, closings, connections; a few
operator events) are written straight into that SQLite file, and the server
is started again. Each line times whole /api/audit answers (one page of 100,
newest first; median of 5) for a filter, on the first page and on a page deep
in the trail, then the sessions view and the CSV export. Prints figures
only; asserts nothing.

    bench/console_audit.py build/headless/Tarn_Server [--events N]
"""
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

DAY_US = 86400 * 1_000_000


def start(program, conf):
    server = subprocess.Popen([program, '--headless', '--config', conf], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    ports = {}
    ready = threading.Event()

    def read(stream):
        for line in stream:
            for key, pattern in (('console', r'console: http://127\.0\.0\.1:(\d+)/'), ('relay', r'(\d+) 포트 서비스 시작')):
                found = re.match(pattern, line)
                if found:
                    ports[key] = int(found.group(1))
            if len(ports) == 2:
                ready.set()

    for stream in (server.stdout, server.stderr):
        threading.Thread(target=read, args=(stream,), daemon=True).start()
    if not ready.wait(30):
        server.kill()
        raise RuntimeError('the server did not start')
    return server, ports


def address_key(address):
    return bytes(10) + b'\xff\xff' + bytes(int(part) for part in address.split('.'))


def fill(path, events):
    """About `events` events of room sessions, oldest first, written in one transaction."""
    db = sqlite3.connect(path)
    now = int(time.time() * 1_000_000)
    begin = now - 30 * DAY_US
    rows = []
    per_session = 12  # events a session below writes
    sessions = events // per_session
    step = 30 * DAY_US // max(sessions, 1)
    connection = 0
    for s in range(sessions):
        at = begin + s * step
        room = 1 + s % 100
        host_login = 'user%05d' % (s % 5000)
        viewer_login = 'user%05d' % ((s * 7 + 1) % 5000)
        host_addr = '10.%d.%d.%d' % (s % 200, (s // 200) % 250, 1 + s % 250)
        viewer_addr = '10.%d.%d.%d' % ((s + 1) % 200, (s // 7) % 250, 1 + (s * 3) % 250)
        connection += 2
        host, viewer = connection - 1, connection

        def add(offset, kind, address, conn, login='', role='', detail='', count=0, bytes_out=0, room_of=room):
            rows.append((at + offset, 'bench:7777', 1, kind, address, address_key(address), 40000 + conn % 20000,
                         conn, room_of, role, login, '', detail, 0, 0, bytes_out, count))

        add(0, 'connection_opened', host_addr, host, room_of=0)
        add(10, 'login', host_addr, host, login=host_login, detail='true', room_of=0)
        add(20, 'join', host_addr, host, login=host_login, role='host')
        add(30, 'room_opened', host_addr, host, login=host_login)
        add(1_000, 'connection_opened', viewer_addr, viewer, room_of=0)
        add(1_010, 'login', viewer_addr, viewer, login=viewer_login, detail='true', room_of=0)
        add(1_020, 'join', viewer_addr, viewer, login=viewer_login, role='viewer')
        add(step // 2, 'leave', viewer_addr, viewer, login=viewer_login, role='viewer')
        add(step // 2 + 10, 'connection_closed', viewer_addr, viewer, login=viewer_login, detail='closed', room_of=0)
        add(step // 2 + 20, 'leave', host_addr, host, login=host_login, role='host')
        add(step // 2 + 30, 'room_closed', host_addr, host, login=host_login, count=1, bytes_out=1_000_000)
        add(step // 2 + 40, 'connection_closed', host_addr, host, login=host_login, detail='closed', room_of=0)
        if s % 1000 == 0:
            rows.append((at + 50, 'bench:7777', 1, 'operator', '127.0.0.1', address_key('127.0.0.1'), 0, 0, 0, '',
                         '', 'console:boss', '설정 다시 읽기', 0, 0, 0, 0))
    db.executemany('INSERT INTO audit_events (time_us, instance, run, kind, address, address_key, port, connection, '
                   'room, role, login_id, actor, detail, duration_us, bytes_in, bytes_out, count) '
                   'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', rows)
    db.commit()
    db.close()
    return len(rows), begin, now


def main(program, events):
    folder = tempfile.mkdtemp(prefix='tarn-audit-bench-')
    conf = os.path.join(folder, 'Tarnwick.conf')
    trail = os.path.join(folder, 'Audit.db')
    with open(conf, 'w') as f:
        f.write('[General]\nSERVER_PORT=0\nDATABASE=%s/Remote.db\nCONSOLE_ADDRESS=127.0.0.1:0\n'
                'AUDIT_DATABASE=%s\nAUDIT_RETENTION_DAYS=0\n' % (folder, trail))
    subprocess.run([program, 'console', '--config', conf, 'add', 'boss', '--role', 'viewer'],
                   input='bench-password\n', text=True, check=True, capture_output=True)
    server, _ = start(program, conf)  # the store makes its table and indexes
    server.terminate()
    server.wait(30)
    started = time.monotonic()
    written, begin, now = fill(trail, events)
    print('%d events written in %.0f s; Audit.db %.0f MB' % (written, time.monotonic() - started,
                                                              os.path.getsize(trail) / 1e6))
    server, ports = start(program, conf)
    try:
        def whole(request):
            connection = socket.create_connection(('127.0.0.1', ports['console']))
            connection.sendall(request.encode())
            data = b''
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return data
                data += chunk

        form = 'name=boss&password=bench-password'
        answer = whole('POST /api/signin HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s' % (len(form), form))
        cookie = re.search(r'tarn_console=[0-9a-f]+', answer.decode()).group(0)

        def get(path):
            return whole('GET %s HTTP/1.1\r\nCookie: %s\r\n\r\n' % (path, cookie))

        def timed(path, tries=5):
            took = []
            for _ in range(tries):
                begun = time.monotonic()
                body = get(path)
                took.append(time.monotonic() - begun)
            return sorted(took)[tries // 2] * 1000, body

        middle = '%d.%d' % ((begin + now) // 2, 1 << 62)  # a page starting halfway back
        day = time.strftime('%Y-%m-%d', time.localtime((begin + 10 * DAY_US) / 1e6))
        filters = [
            ('no filter', ''),
            ('room 7', 'room=7'),
            ('login id', 'id=user00042'),
            ('address /32', 'address=10.0.0.1'),
            ('address /16', 'address=10.1.0.0%2F16'),
            ('kind operator (rare)', 'kind=operator'),
            ('kinds join,leave', 'kind=join%2Cleave'),
            ('room 7, kind join', 'room=7&kind=join'),
            ('one day', 'since=%s+00:00&until=%s+23:59' % (day, day)),
        ]
        for name, query in filters:
            first, body = timed('/api/audit?view=events&' + query)
            if not body.startswith(b'HTTP/1.1 200'):
                raise RuntimeError('%s: %s' % (name, body[:200]))
            rows = body.count(b'],[') + 1 if b'"rows":[[' in body else 0
            deep, _ = timed('/api/audit?view=events&%s&after=%s' % (query, urllib.parse.quote(middle)))
            print('events, %-22s first page %6.1f ms (%d rows, %.1f KB), a page halfway back %6.1f ms'
                  % (name, first, rows, len(body) / 1024, deep))
        for name, query in (('no filter', ''), ('room 7', 'room=7')):
            first, body = timed('/api/audit?view=sessions&' + query)
            following = re.search(rb'"next":"(\d*)"', body)
            second = timed('/api/audit?view=sessions&%s&after=%s' % (query, following.group(1).decode()))[0] \
                if following and following.group(1) else 0
            print('sessions, %-20s first page %6.1f ms, second %6.1f ms' % (name, first, second))
        for name, query in (('room 7', 'room=7'), ('no filter (bounded)', '')):
            took, body = timed('/api/audit/export?' + query, tries=3)
            print('CSV export, %-20s %7.1f ms, %d lines, %.1f MB' % (name, took, body.count(b'\r\n') - 8,
                                                                     len(body) / 1e6))
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    count = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == '--events' else 1_000_000
    main(sys.argv[1], count)
