#!/usr/bin/python3
"""What the browser console costs a busy Tarn_Server. Prints figures only;
asserts nothing.

    bench/console_watch.py build/Tarn_Server
        100 rooms of 20 members (2,000 connections, from 127.0.1.1 on, at
        most 10 an address), then the CPU time of the server over 10 s
        without a browser and with 10 live 방 현황 pages (Server-Sent Events
        from 10 addresses), and how long one /api/rooms answer takes.
    bench/console_watch.py build/Tarn_Server --users 300000
        the store filled with that many users instead: the 사용자 page
        (/api/users) for a few searches and offsets, then 내보내기 of every
        user (its time and size) and how long 상태 answers while it runs.

The parts scripts/bench.sh --console runs against servers it started:

    bench/console_watch.py --fill-store FILE N
        a Remote.db with N users, written straight.
    bench/console_watch.py --hold RELAY_PORT,... --rooms 1-9,30-100 --members 25
        the rooms filled with idle members on each relay; "ready" once they
        are all in, then held until stdin ends.
    bench/console_watch.py --watch PORT --account NAME:PASSWORD
        10 live room pages on the console (as 10 browsers); "watching" once
        each has had its first snapshot, then held until stdin ends.
    bench/console_watch.py --pages PORT --account NAME:PASSWORD
        each page's answer time (median of 9): 상태, 방 현황, 로그, 사용자 (a
        page and a search), 감사 기록 when the console has it.
    bench/console_watch.py --summary DIR
        medians and spread of the round trip and fan-out rows of the
        tarn_bench outputs DIR/off-N.txt (the server without a console),
        DIR/idle-N.txt (the one with its console, no page open) and
        DIR/on-N.txt (the same server, 10 pages watching).
"""
import os
import re
import shutil
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = 10  # seconds each CPU reading covers
ROOMS, MEMBERS, PAGES = 100, 20, 10


# What a store in use holds in user_pwd: an argon2id hash (this one verifies
# no password; no one logs in here). A plain-text password would be hashed
# on its way into an export, some 50 ms a row.
STORED_HASH = '$argon2id$v=19$m=65536,t=2,p=1$YmVuY2hzYWx0YmVuY2g$0wVt6Y3l0m8lZc6b2yq3c8mZ9u0s0j5dG4V2c2Jm7xI'


def start_server(program, conf):
    """`program` --headless with `conf`, once it serves its relay port and its console: the process and
    {'relay': port, 'console': port}."""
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


def fill_store(path, users):
    """A Remote.db with `users` rows, written straight."""
    db = sqlite3.connect(path)
    db.execute('CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, '
               'untildate TEXT, phone TEXT, email TEXT, company_name TEXT, company_code TEXT, company_address TEXT)')
    db.executemany('INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, '
                   'company_code, company_address) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)',
                   (('user%06d' % n, STORED_HASH, '1', '29991231', '010-%08d' % n, 'u%d@example.com' % n,
                     '회사%d' % (n % 5000), 'c%d' % (n % 97), '서울시') for n in range(users)))
    db.commit()
    db.close()


def ask(port, request, source='127.0.0.1'):
    connection = socket.socket()
    connection.bind((source, 0))
    connection.connect(('127.0.0.1', port))
    connection.sendall(request.encode())
    return connection


def whole(connection):
    data = b''
    while True:
        chunk = connection.recv(1 << 20)
        if not chunk:
            connection.close()
            return data
        data += chunk


def sign_in(port, name, password):
    form = 'name=%s&password=%s' % (name, password)
    answer = whole(ask(port, 'POST /api/signin HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s' % (len(form), form)))
    return re.search(rb'tarn_console=[0-9a-f]+', answer).group(0).decode()


def timed_get(port, path, cookie):
    start = time.monotonic()
    body = whole(ask(port, 'GET %s HTTP/1.1\r\nCookie: %s\r\n\r\n' % (path, cookie)))
    return time.monotonic() - start, body


def fill_rooms(relay_port, rooms, members, first_block=1):
    """`members` idle members in each of `rooms` (the first a host), from 127.0.B.x on: at most 10 an
    address, 200 a /24."""
    held = []
    for n in range(len(rooms) * members):
        member = socket.socket()
        member.bind(('127.0.%d.%d' % (first_block + n // 200, 1 + n % 200 // 10), 0))
        member.connect(('127.0.0.1', relay_port))
        member.recv(12)  # the greeting
        text = ('%d,%d' % (rooms[n // members], 1 if n % members == 0 else 0)).encode()
        member.sendall(struct.pack('>3i', 2001, len(text), 0) + text)
        held.append(member)
    return held


def open_watchers(console_port, cookie, received):
    """PAGES live room pages, from 127.0.0.2 on; each one's bytes counted in `received`."""
    def watch(index, page):
        while True:
            chunk = page.recv(65536)
            if not chunk:
                return
            received[index] += len(chunk)

    for index in range(PAGES):
        page = ask(console_port, 'GET /api/rooms/stream HTTP/1.1\r\nCookie: %s\r\n\r\n' % cookie, '127.0.0.%d' % (2 + index))
        threading.Thread(target=watch, args=(index, page), daemon=True).start()


def room_list(text):
    rooms = []
    for part in text.split(','):
        first, _, last = part.partition('-')
        rooms += range(int(first), int(last or first) + 1)
    return rooms


def hold(relay_ports, rooms, members):
    """`members` idle members in each of `rooms` on every relay, until stdin closes."""
    held = []
    for index, port in enumerate(relay_ports):
        held += fill_rooms(port, rooms, members, first_block=1 + 20 * index)
    print('ready: %d members on %d relays' % (len(held), len(relay_ports)), flush=True)
    sys.stdin.read()  # until the caller ends it


def pages(console_port, account):
    cookie = sign_in(console_port, *account)
    for label, path in (('상태', '/api/status'), ('방 현황', '/api/rooms'), ('로그', '/api/log'),
                        ('사용자, first page', '/api/users'), ('사용자, search nobody', '/api/users?q=nobody'),
                        ('감사 기록', '/api/audit')):
        took = []
        for _ in range(9):
            seconds, body = timed_get(console_port, path, cookie)
            took.append(seconds)
        status = int(body[9:12])
        if status == 404:
            print('page %s (%s): not on this console' % (label, path))
            continue
        total = re.search(rb'"total":(\d+)', body)
        print('page %s (%s): median %.1f ms, max %.1f ms, %d bytes%s'
              % (label, path, statistics.median(took) * 1000, max(took) * 1000, len(body),
                 ', %s found' % total.group(1).decode() if total else ''))


def status_while(console_port, cookie, work):
    """Runs `work` on a thread of its own, asking for 상태 every 20 ms until it ends: each answer's seconds."""
    thread = threading.Thread(target=work)
    thread.start()
    status = []
    while thread.is_alive():
        seconds, _ = timed_get(console_port, '/api/status', cookie)
        status.append(seconds)
        time.sleep(0.02)
    thread.join()
    return status


def export_while_asking(console_port, cookie):
    """내보내기 of every user, with 상태 asked for meanwhile: how long the listener kept others waiting."""
    result = {}

    def download():
        result['seconds'], result['body'] = timed_get(console_port, '/api/users/export', cookie)

    status = status_while(console_port, cookie, download)
    body = result['body']
    print('내보내기 of every user: %.1f s, %.1f MB; 상태 meanwhile (%d asked): median %.1f ms, max %.1f ms'
          % (result['seconds'], len(body) / 1e6, len(status), statistics.median(status) * 1000 if status else 0,
             max(status) * 1000 if status else 0))
    return body[body.index(b'\r\n\r\n') + 4:]


def import_while_asking(console_port, cookie, file_bytes):
    """가져오기 of `file_bytes` (every user refused: the store has them), 상태 asked for meanwhile."""
    me = whole(ask(console_port, 'GET /api/me HTTP/1.1\r\nCookie: %s\r\n\r\n' % cookie))
    csrf = re.search(rb'"csrf":"([0-9a-f]+)"', me).group(1).decode()
    result = {}

    def upload():
        start = time.monotonic()
        connection = ask(console_port, 'POST /api/users/import HTTP/1.1\r\nCookie: %s\r\nX-CSRF-Token: %s\r\n'
                         'Content-Length: %d\r\n\r\n' % (cookie, csrf, len(file_bytes)))
        connection.sendall(file_bytes)
        result['body'] = whole(connection)
        result['seconds'] = time.monotonic() - start

    status = status_while(console_port, cookie, upload)
    answer = re.search(rb'"added":(\d+),"refused_count":(\d+)', result['body'])
    print('가져오기 of that file: %.1f s, %s added, %s refused, %.1f KB answer; 상태 meanwhile (%d asked): '
          'median %.1f ms, max %.1f ms'
          % (result['seconds'], answer.group(1).decode() if answer else '?', answer.group(2).decode() if answer else '?',
             len(result['body']) / 1024, len(status), statistics.median(status) * 1000 if status else 0,
             max(status) * 1000 if status else 0))


def main(program, users=0):
    folder = tempfile.mkdtemp(prefix='tarn-console-bench-')
    if users:
        fill_store(os.path.join(folder, 'Remote.db'), users)
    conf = os.path.join(folder, 'Tarnwick.conf')
    with open(conf, 'w') as f:
        f.write('[General]\nSERVER_PORT=0\nDATABASE=%s/Remote.db\nCONSOLE_ADDRESS=127.0.0.1:0\n' % folder)
    subprocess.run([program, 'console', '--config', conf, 'add', 'boss', '--role', 'admin'],
                   input='bench-password\n', text=True, check=True, capture_output=True)
    server, ports = start_server(program, conf)
    try:
        members = [] if users else fill_rooms(ports['relay'], range(1, ROOMS + 1), MEMBERS)
        time.sleep(2)

        def cpu():
            fields = open('/proc/%d/stat' % server.pid).read().rsplit(')', 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

        cookie = sign_in(ports['console'], 'boss', 'bench-password')
        if users:
            for query in ('', 'offset=150000', 'q=user29999', 'q=user', 'q=%ED%9A%8C%EC%82%AC4999', 'q=nobody'):
                took = []
                for _ in range(5):
                    seconds, body = timed_get(ports['console'], '/api/users?%s' % query, cookie)
                    took.append(seconds)
                total = re.search(rb'"total":(\d+)', body)
                print('one 사용자 page (%d users, ?%s): median %.1f ms, %s found'
                      % (users, query, sorted(took)[2] * 1000, total.group(1).decode() if total else '?'))
            import_while_asking(ports['console'], cookie, export_while_asking(ports['console'], cookie))
            return
        took = []
        for _ in range(5):
            seconds, body = timed_get(ports['console'], '/api/rooms', cookie)
            took.append(seconds)
        print('one /api/rooms answer (%d members): median %.1f ms, %d bytes'
              % (len(members), sorted(took)[2] * 1000, len(body)))
        before = cpu()
        time.sleep(WINDOW)
        print('server CPU without a browser: %.1f %% of a core' % ((cpu() - before) / WINDOW * 100))
        received = [0] * PAGES
        open_watchers(ports['console'], cookie, received)
        time.sleep(2)
        bytes_before, before = sum(received), cpu()
        time.sleep(WINDOW)
        print('server CPU with %d live room pages: %.1f %% of a core; %.0f KB/s sent to them'
              % (PAGES, (cpu() - before) / WINDOW * 100, (sum(received) - bytes_before) / WINDOW / 1024))
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


# The rows of tarn_bench's table that the console's cost is read from:
# (scenario start, path, measure) -> what the summary calls it.
ROWS = (
    ('2 Control round trip', 'Tarn_Server', 'p50 / p99 / max, us', 'round trip p50, us', 0),
    ('2 Control round trip', 'Tarn_Server', 'p50 / p99 / max, us', 'round trip p99, us', 1),
    ('2 Control round trip', 'Tarn_Server', 'relay CPU per round trip, us', 'relay CPU per round trip, us', 0),
    ('2 Control round trip', 'socat', 'p50 / p99 / max, us', 'socat round trip p50, us (the machine\'s noise)', 0),
)


def table_rows(path):
    rows = []
    for line in open(path, encoding='utf-8', errors='replace'):
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
        if len(cells) == 4 and line.startswith('|'):
            rows.append(cells)
    return rows


def figures(path):
    found = {}
    for scenario, where, measure, value in table_rows(path):
        for start, want_path, want_measure, name, part in ROWS:
            if scenario.startswith(start) and where == want_path and measure == want_measure:
                found[name] = float(value.split('/')[part])
        if where == 'machine' and measure.startswith('CPU used by other programs'):
            found['other programs\' CPU during %s, %% of all cores' % scenario[2:].split(',')[0]] = \
                float(value)
        fan = re.match(r'3 Fan-out: \d+ frames of (\d+ KiB)', scenario)
        viewers = re.match(r'Tarn_Server, (\d+) viewers?$', where)
        if fan and viewers and measure.startswith('delivered MB/s'):
            found['fan-out %s, %s viewer(s), MB/s' % (fan.group(1), viewers.group(1))] = float(value)
    return found


# The sides the rounds take turns between, as the summary shows them.
SIDES = (('off', 'console off'), ('idle', 'console on, no page'), ('on', 'console on, %d pages watching' % PAGES))


def summary(folder):
    runs = {side: [] for side, _ in SIDES}
    for name in sorted(os.listdir(folder)):
        match = re.match(r'(off|idle|on)-(\d+)\.txt$', name)
        if match:
            runs[match.group(1)].append(figures(os.path.join(folder, name)))
    names = []
    for side, _ in SIDES:
        for run in runs[side]:
            names += [name for name in run if name not in names]
    print('| figure | %s | watched / no page | watched / off |' % ' | '.join(label + ': median (min–max)' for _, label in SIDES))
    print('|---|---|---|---|---|---|')
    for name in names:
        cells = []
        medians = {}
        for side, _ in SIDES:
            values = [run[name] for run in runs[side] if name in run]
            if not values:
                cells.append('–')
                continue
            medians[side] = statistics.median(values)
            cells.append('%.1f (%.1f–%.1f), %d runs' % (medians[side], min(values), max(values), len(values)))

        def ratio(over, under):
            return '%.3f' % (medians[over] / medians[under]) if medians.get(over) and medians.get(under) else '–'

        print('| %s | %s | %s | %s |' % (name, ' | '.join(cells), ratio('on', 'idle'), ratio('on', 'off')))


def watch(console_port, account):
    """PAGES live room pages on the console until stdin closes; then what they took."""
    received = [0] * PAGES
    open_watchers(console_port, sign_in(console_port, *account), received)
    deadline = time.monotonic() + 30
    while not all(received) and time.monotonic() < deadline:
        time.sleep(0.1)
    print('watching: %d live room pages' % PAGES, flush=True)
    before = sum(received)
    started = time.monotonic()
    sys.stdin.read()  # until the caller ends it
    print('live room pages took %.0f KB/s' % ((sum(received) - before) / max(time.monotonic() - started, 1e-3) / 1024),
          flush=True)


if __name__ == '__main__':
    args = sys.argv[1:]
    if args[:1] == ['--fill-store']:
        fill_store(args[1], int(args[2]))
    elif args[:1] == ['--hold']:
        options = dict(zip(args[2::2], args[3::2]))
        hold([int(port) for port in args[1].split(',')], room_list(options['--rooms']), int(options['--members']))
    elif args[:1] == ['--watch']:
        options = dict(zip(args[2::2], args[3::2]))
        watch(int(args[1]), options['--account'].split(':', 1))
    elif args[:1] == ['--pages']:
        options = dict(zip(args[2::2], args[3::2]))
        pages(int(args[1]), options['--account'].split(':', 1))
    elif args[:1] == ['--summary']:
        summary(args[1])
    else:
        main(args[0], int(args[2]) if len(args) > 2 and args[1] == '--users' else 0)
