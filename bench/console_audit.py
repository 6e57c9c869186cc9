#!/usr/bin/python3
"""How fast the browser console's 감사 기록 answers over a large trail: a
Tarn_Server with its audit trail on is started once (so its store makes the
table and its indexes), then 1,000,000 events (30 days of room sessions in
100 rooms: openings, logins, joins, leaves, closings, connections; a few
operator events) are written straight into that SQLite file, and the server
is started again. Each line times whole /api/audit answers (one page of 100,
newest first; median of 5) for a filter, on the first page and on a page deep
in the trail, then the sessions view and the CSV export. Prints figures
only; asserts nothing. With --postgres the trail (and the user store) is a
PostgreSQL database of its own (initdb in a temporary folder, as the tests
do), its table made by `Tarn_Server schema`, the events loaded with COPY and
the table analysed, as autovacuum would.

    bench/console_audit.py build/headless/Tarn_Server [--events N] [--postgres]
"""
import glob
import csv
import io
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

from console_watch import start_server as start

DAY_US = 86400 * 1_000_000


def address_key(address):
    return bytes(10) + b'\xff\xff' + bytes(int(part) for part in address.split('.'))


class Postgres:
    """A PostgreSQL server in a folder of its own on a free loopback port."""
    USER, PASSWORD, DATABASE = 'tarn', 'bench-Pw-1', 'tarn'

    def __init__(self):
        self.bin = sorted(glob.glob('/usr/lib/postgresql/*/bin'))[-1]
        self.folder = tempfile.mkdtemp(prefix='tarn-pg-', dir='/tmp')
        self.as_server = ['runuser', '-u', 'postgres', '--'] if os.geteuid() == 0 else []
        if os.geteuid() == 0:
            shutil.chown(self.folder, 'postgres', 'postgres')
        with open(os.path.join(self.folder, 'password'), 'w') as f:
            f.write(self.PASSWORD + '\n')
        os.chmod(os.path.join(self.folder, 'password'), 0o644)
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            self.port = probe.getsockname()[1]
        self.tool('initdb', '-D', self.folder + '/data', '-U', self.USER, '--pwfile=' + self.folder + '/password',
                  '-E', 'UTF8', '--locale=C', '--auth-host=scram-sha-256', '--auth-local=trust')
        self.server = subprocess.Popen(self.as_server + [self.bin + '/postgres', '-D', self.folder + '/data', '-k',
                                                         self.folder, '-h', '127.0.0.1', '-p', str(self.port)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if subprocess.run([self.bin + '/pg_isready', '-h', self.folder, '-p', str(self.port)],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        self.psql('postgres', 'CREATE DATABASE ' + self.DATABASE)

    def tool(self, name, *args):
        subprocess.run(self.as_server + [self.bin + '/' + name] + list(args), check=True, capture_output=True)

    def psql(self, database, command, data=None):
        subprocess.run([self.bin + '/psql', '-h', self.folder, '-p', str(self.port), '-U', self.USER, '-d', database,
                        '-v', 'ON_ERROR_STOP=1', '-q', '-c', command], input=data, check=True, capture_output=True)

    def uri(self):
        return 'postgresql://%s:%s@127.0.0.1:%d/%s' % (self.USER, self.PASSWORD, self.port, self.DATABASE)

    def stop(self):
        self.tool('pg_ctl', 'stop', '-D', self.folder + '/data', '-m', 'fast', '-w')
        self.server.wait(60)
        shutil.rmtree(self.folder, ignore_errors=True)


def store(rows, path=None, postgres=None):
    columns = ('time_us, instance, run, kind, address, address_key, port, connection, room, role, login_id, actor, '
               'detail, duration_us, bytes_in, bytes_out, count')
    if postgres:
        text = io.StringIO()
        writer = csv.writer(text)
        for row in rows:
            writer.writerow(['\\x' + v.hex() if isinstance(v, bytes) else v for v in row])
        postgres.psql(postgres.DATABASE, 'COPY audit_events (%s) FROM STDIN WITH (FORMAT csv)' % columns,
                      text.getvalue().encode())
        postgres.psql(postgres.DATABASE, 'ANALYZE audit_events')
        return
    db = sqlite3.connect(path)
    db.executemany('INSERT INTO audit_events (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)' % columns,
                   rows)
    db.commit()
    db.close()


def fill(events, path=None, postgres=None):
    """About `events` events of room sessions, oldest first, written at once."""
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
    store(rows, path, postgres)
    return len(rows), begin, now


def main(program, events, on_postgres):
    folder = tempfile.mkdtemp(prefix='tarn-audit-bench-')
    conf = os.path.join(folder, 'Tarnwick.conf')
    postgres = Postgres() if on_postgres else None
    trail = postgres.uri() if postgres else os.path.join(folder, 'Audit.db')
    database = postgres.uri() if postgres else os.path.join(folder, 'Remote.db')
    with open(conf, 'w') as f:
        f.write('[General]\nSERVER_PORT=0\nDATABASE=%s\nCONSOLE_ADDRESS=127.0.0.1:0\nCONSOLE_ACCOUNTS=%s/Console.db\n'
                'AUDIT_DATABASE=%s\nAUDIT_RETENTION_DAYS=0\n' % (database, folder, trail))
    subprocess.run([program, 'console', '--config', conf, 'add', 'boss', '--role', 'viewer'],
                   input='bench-password\n', text=True, check=True, capture_output=True)
    if postgres:
        subprocess.run([program, 'schema', '--config', conf], check=True, capture_output=True)
    else:
        server, _ = start(program, conf)  # the store makes its table and indexes
        server.terminate()
        server.wait(30)
    started = time.monotonic()
    written, begin, now = fill(events, None if postgres else trail, postgres)
    print('%d events written in %.0f s into %s' % (written, time.monotonic() - started,
                                                   'PostgreSQL' if postgres else
                                                   'Audit.db, %.0f MB' % (os.path.getsize(trail) / 1e6)))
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
        if postgres:
            postgres.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    arguments = sys.argv[2:]
    count = int(arguments[arguments.index('--events') + 1]) if '--events' in arguments else 1_000_000
    main(sys.argv[1], count, '--postgres' in arguments)
