#!/usr/bin/python3
"""What the browser console costs a busy Tarn_Server: 100 rooms of 20 members
(2,000 connections, from 127.0.1.1 on, at most 10 an address), then the CPU
time of the server over 10 s without a browser and with 10 live 방 현황
pages (Server-Sent Events from 10 addresses), and how long one /api/rooms
answer takes. With --users N it fills the store with N users instead and
times the 사용자 page (/api/users) for a few searches and offsets. Prints
figures only; asserts nothing.

    bench/console_watch.py build/Tarn_Server
    bench/console_watch.py build/Tarn_Server --users 300000
"""
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = 10  # seconds each CPU reading covers
ROOMS, MEMBERS, PAGES = 100, 20, 10


def fill_store(path, users):
    """A Remote.db with `users` rows, written straight (the passwords are not hashes)."""
    db = sqlite3.connect(path)
    db.execute('CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, '
               'untildate TEXT, phone TEXT, email TEXT, company_name TEXT, company_code TEXT, company_address TEXT)')
    db.executemany('INSERT INTO remote(user_id, user_pwd, allow_use, untildate, phone, email, company_name, '
                   'company_code, company_address) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)',
                   (('user%06d' % n, 'x', '1', '29991231', '010-%08d' % n, 'u%d@example.com' % n,
                     '회사%d' % (n % 5000), 'c%d' % (n % 97), '서울시') for n in range(users)))
    db.commit()
    db.close()


def main(program, users=0):
    folder = tempfile.mkdtemp(prefix='tarn-console-bench-')
    if users:
        fill_store(os.path.join(folder, 'Remote.db'), users)
    conf = os.path.join(folder, 'Tarnwick.conf')
    with open(conf, 'w') as f:
        f.write('[General]\nSERVER_PORT=0\nDATABASE=%s/Remote.db\nCONSOLE_ADDRESS=127.0.0.1:0\n' % folder)
    subprocess.run([program, 'console', '--config', conf, 'add', 'boss', '--role', 'admin'],
                   input='bench-password\n', text=True, check=True, capture_output=True)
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
    try:
        if not ready.wait(30):
            raise RuntimeError('the server did not start')
        members = []
        for n in range(0 if users else ROOMS * MEMBERS):
            member = socket.socket()
            member.bind(('127.0.%d.%d' % (1 + n // 200, 1 + n % 200 // 10), 0))
            member.connect(('127.0.0.1', ports['relay']))
            member.recv(12)  # the greeting
            text = ('%d,%d' % (1 + n // MEMBERS, 1 if n % MEMBERS == 0 else 0)).encode()
            member.sendall(struct.pack('>3i', 2001, len(text), 0) + text)
            members.append(member)
        time.sleep(2)

        def cpu():
            fields = open('/proc/%d/stat' % server.pid).read().rsplit(')', 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

        def ask(source, request):
            connection = socket.socket()
            connection.bind((source, 0))
            connection.connect(('127.0.0.1', ports['console']))
            connection.sendall(request.encode())
            return connection

        def whole(connection):
            data = b''
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return data
                data += chunk

        form = 'name=boss&password=bench-password'
        answer = whole(ask('127.0.0.1', 'POST /api/signin HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s' % (len(form), form)))
        cookie = re.search(rb'tarn_console=[0-9a-f]+', answer).group(0).decode()
        if users:
            for query in ('', 'offset=150000', 'q=user29999', 'q=user', 'q=%ED%9A%8C%EC%82%AC4999', 'q=nobody'):
                took = []
                for _ in range(5):
                    start = time.monotonic()
                    body = whole(ask('127.0.0.1', 'GET /api/users?%s HTTP/1.1\r\nCookie: %s\r\n\r\n' % (query, cookie)))
                    took.append(time.monotonic() - start)
                total = re.search(rb'"total":(\d+)', body)
                print('one 사용자 page (%d users, ?%s): median %.1f ms, %s found'
                      % (users, query, sorted(took)[2] * 1000, total.group(1).decode() if total else '?'))
            return
        took = []
        for _ in range(5):
            start = time.monotonic()
            body = whole(ask('127.0.0.1', 'GET /api/rooms HTTP/1.1\r\nCookie: %s\r\n\r\n' % cookie))
            took.append(time.monotonic() - start)
        print('one /api/rooms answer (%d members): median %.1f ms, %d bytes'
              % (ROOMS * MEMBERS, sorted(took)[2] * 1000, len(body)))
        before = cpu()
        time.sleep(WINDOW)
        print('server CPU without a browser: %.1f %% of a core' % ((cpu() - before) / WINDOW * 100))
        received = [0] * PAGES

        def watch(index, page):
            while True:
                chunk = page.recv(65536)
                if not chunk:
                    return
                received[index] += len(chunk)

        for index in range(PAGES):
            page = ask('127.0.0.%d' % (2 + index), 'GET /api/rooms/stream HTTP/1.1\r\nCookie: %s\r\n\r\n' % cookie)
            threading.Thread(target=watch, args=(index, page), daemon=True).start()
        time.sleep(2)
        bytes_before, before = sum(received), cpu()
        time.sleep(WINDOW)
        print('server CPU with %d live room pages: %.1f %% of a core; %.0f KB/s sent to them'
              % (PAGES, (cpu() - before) / WINDOW * 100, (sum(received) - bytes_before) / WINDOW / 1024))
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main(sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == '--users' else 0)
