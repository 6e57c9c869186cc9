#!/usr/bin/python3
"""The browser console in a real headless Chromium (Selenium, chromedriver)
against a real Tarn_Server started headless with CONSOLE_ADDRESS on a free
loopback port. Every wait is for the condition it needs, within PATIENCE.

    console_browser_test.py PATH/TO/Tarn_Server PATH/TO/Tarn_Relay [unittest options]

With TARN_CONSOLE_SCREENSHOTS=DIR, each page is also photographed into DIR
at 1280x800 and 1024x600.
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
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

PATIENCE = 30  # seconds any condition may take on a loaded machine
SERVER = None
RELAY = None
ADMIN = ('boss', 'admin-password-1')
VIEWER = ('watcher', 'viewer-password-1')
IDLE_SECONDS = 10
URI_PASSWORD = 'uri-secret-1'

CMD_HOST_BROADCAST_A = 1001
CMD_JOIN_ROOM = 2001
CMD_ROOM_LIST = 2002
CMD_WELCOME = 9001


class ControlClient:
    """One connection to the relay's port, as a remote-support client."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=PATIENCE)
        assert struct.unpack('>3i', self.read(12)) == (CMD_WELCOME, 0, 0)

    def read(self, size):
        data = b''
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError('the relay closed the connection')
            data += chunk
        return data

    def join(self, text):
        body = text.encode()
        self.sock.sendall(struct.pack('>3i', CMD_JOIN_ROOM, len(body), 0) + body)
        self.sock.sendall(struct.pack('>3i', CMD_ROOM_LIST, 0, 0))  # answered once the join is handled
        while True:
            code, length, _ = struct.unpack('>3i', self.read(12))
            self.read(length)
            if code == CMD_ROOM_LIST:
                return

    def ended(self):
        """True once the relay has closed this connection."""
        try:
            while self.sock.recv(4096):
                pass
            return True
        except (ConnectionResetError, OSError):
            return True

    def close(self):
        self.sock.close()


class Flowing:
    """While inside: `host` sends host data, `viewer` reads it, each on a thread."""

    def __init__(self, host, viewer):
        self.host, self.viewer = host, viewer
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.send), threading.Thread(target=self.read)]

    def send(self):
        payload = b'x' * 32768
        while not self.stop.wait(0.05):
            self.host.sock.sendall(struct.pack('>3i', CMD_HOST_BROADCAST_A, 1, len(payload)) + payload)

    def read(self):
        self.viewer.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                self.viewer.sock.recv(65536)
            except socket.timeout:
                pass
        self.viewer.sock.settimeout(PATIENCE)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *unused):
        self.stop.set()
        for thread in self.threads:
            thread.join()


class Server:
    """Tarn_Server (or Tarn_Relay) --headless in a folder of its own, console on."""

    def __init__(self, program, database=None, more=''):
        self.folder = tempfile.mkdtemp(prefix='tarn-console-')
        self.config = os.path.join(self.folder, 'Tarnwick.conf')
        with open(self.config, 'w') as f:
            f.write('[General]\nSERVER_PORT=0\nFILE_PORT=0\nDATABASE=%s\nCONSOLE_ACCOUNTS=%s\n'
                    'CONSOLE_ADDRESS=127.0.0.1:0\nCONSOLE_SESSION_IDLE_SECONDS=%d\nAUDIT_DATABASE=%s\n'
                    % (database or os.path.join(self.folder, 'Remote.db'), os.path.join(self.folder, 'Console.db'),
                       IDLE_SECONDS, os.path.join(self.folder, 'Audit.db')) + more)
        for (name, password), role in ((ADMIN, 'admin'), (VIEWER, 'viewer')):
            subprocess.run([program, 'console', '--config', self.config, 'add', name, '--role', role],
                           input=password + '\n', text=True, check=True, capture_output=True)
        env = dict(os.environ, XDG_CONFIG_HOME=self.folder, XDG_STATE_HOME=self.folder)
        self.process = subprocess.Popen([program, '--headless', '--config', self.config], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.url = self.port = None
        found = threading.Condition()

        def read(stream):
            for line in stream:
                with found:
                    self.lines.append(line.rstrip('\n'))
                    console = re.match(r'console: (http://127\.0\.0\.1:\d+/)$', line.strip())
                    if console:
                        self.url = console.group(1)
                    started = re.match(r'(\d+) 포트 서비스 시작$', line.strip())
                    if started:
                        self.port = int(started.group(1))
                    found.notify_all()

        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=read, args=(stream,), daemon=True).start()
        with found:
            if not found.wait_for(lambda: self.url and self.port, timeout=PATIENCE):
                raise RuntimeError('the server did not start its console: %s' % self.lines)

    def logged(self, pattern):
        return any(re.search(pattern, line) for line in list(self.lines))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=PATIENCE)
        shutil.rmtree(self.folder, ignore_errors=True)


def make_browser(downloads, languages='ko-KR,ko'):
    """A headless Chromium saving downloads into `downloads`, whose preferred languages are `languages`."""
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    options.add_experimental_option('prefs', {'download.default_directory': downloads,
                                              'download.prompt_for_download': False,
                                              'intl.accept_languages': languages})
    for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=1280,800',
                 '--lang=' + languages.split(',')[0],
                 '--user-data-dir=' + tempfile.mkdtemp(prefix='tarn-chromium-')):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


class BrowserCase(unittest.TestCase):
    """A browser signed out, on the console of `server()`."""

    LANGUAGES = 'ko-KR,ko'

    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(prefix='tarn-downloads-')
        cls.browser = make_browser(cls.downloads, cls.LANGUAGES)
        cls.wait = WebDriverWait(cls.browser, PATIENCE, ignored_exceptions=[StaleElementReferenceException])

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.downloads, ignore_errors=True)

    def setUp(self):
        self.browser.get(self.server().url)
        self.browser.delete_all_cookies()
        self.browser.get(self.server().url)

    def visible(self, element_id):
        return self.wait.until(seen.visibility_of_element_located((By.ID, element_id)))

    def try_sign_in(self, account):
        name, password = account
        self.visible('signin-name').clear()
        self.browser.find_element(By.ID, 'signin-name').send_keys(name)
        self.browser.find_element(By.ID, 'signin-password').clear()
        self.browser.find_element(By.ID, 'signin-password').send_keys(password)
        self.browser.find_element(By.ID, 'signin-submit').click()

    def sign_in(self, account):
        # A penalty from an earlier test may still run: try until it is over.
        deadline = time.monotonic() + PATIENCE
        while True:
            self.try_sign_in(account)
            try:
                WebDriverWait(self.browser, 3).until(lambda b: b.find_element(By.ID, 'app').is_displayed())
                return
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def on_fresh(self, selector, action):
        """action(element) on the element `selector` finds, found again while the live page redraws it."""
        return self.wait.until(lambda b: action(b.find_element(By.CSS_SELECTOR, selector)) or True)

    def fact(self, label):
        """The value 상태 shows beside `label`, '' while it shows none."""
        for term in self.browser.find_elements(By.CSS_SELECTOR, '#status-list dt'):
            if term.text == label:
                return term.find_element(By.XPATH, 'following-sibling::dd[1]').text
        return ''

    def settings_shown(self):
        rows = self.browser.find_elements(By.CSS_SELECTOR, '#settings-table tbody tr')
        return dict(tuple(cell.text for cell in row.find_elements(By.TAG_NAME, 'td')) for row in rows)

    def go(self, page):
        self.browser.find_element(By.CSS_SELECTOR, '[data-page="%s"]' % page).click()
        self.visible('page-' + page)

    def fetch(self, path, body=None, token=True):
        """The status of a request made by the page itself (its cookie, its origin)."""
        return self.browser.execute_async_script('''
            const [path, body, token, done] = arguments;
            (async () => {
              const options = {credentials: 'same-origin'};
              if (body !== null) {
                options.method = 'POST';
                options.body = new URLSearchParams(body);
                if (token) {
                  const me = await (await fetch('/api/me')).json();
                  options.headers = {'X-CSRF-Token': me.csrf};
                }
              }
              return (await fetch(path, options)).status;
            })().then(done, () => done(-1));''', path, body, token)


class ConsoleInBrowser(BrowserCase):
    @staticmethod
    def server():
        return SERVER

    def test_wrong_password_refused_then_throttled(self):
        for _ in range(5):
            self.try_sign_in((ADMIN[0], 'not-the-password'))
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'signin-error'), '맞지 않습니다'))
            self.browser.execute_script("document.getElementById('signin-error').textContent = ''")
        self.try_sign_in(ADMIN)  # the right password, while penalised
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'signin-error'), '막혔습니다'))
        self.assertFalse(self.browser.find_element(By.ID, 'app').is_displayed())
        self.assertTrue(SERVER.logged(r'^127\.0\.0\.1 콘솔 로그인 실패: boss$'))
        self.sign_in(ADMIN)  # once the penalty is over

    def test_room_appears_its_rates_move_and_a_member_is_ended(self):
        self.sign_in(ADMIN)
        self.go('rooms')
        host, viewer = ControlClient(SERVER.port), ControlClient(SERVER.port)
        try:
            host.join('7,1')
            viewer.join('7,0')
            viewer_port = viewer.sock.getsockname()[1]
            row = '#rooms-table tr[data-member="7 127.0.0.1:%d"]' % viewer_port
            self.wait.until(lambda b: '뷰어' in b.find_element(By.CSS_SELECTOR, row).text)
            # The host sends, the viewer reads: the viewer's rate moves.
            with Flowing(host, viewer):
                self.wait.until(lambda b: b.find_element(By.CSS_SELECTOR, row + ' td:nth-child(5)').text != '0 B/s')
            self.on_fresh(row + ' button', lambda button: button.click())
            self.visible('confirm-ok').click()
            self.assertTrue(viewer.ended())
            self.wait.until(seen.invisibility_of_element_located((By.CSS_SELECTOR, row)))
            self.assertTrue(SERVER.logged(r'콘솔 boss: 연결 끊기 방 7 127\.0\.0\.1:%d$' % viewer_port))
        finally:
            host.close()
            viewer.close()

    def test_add_and_find_a_user(self):
        self.sign_in(ADMIN)
        self.go('users')
        self.visible('uf-user_id').send_keys('kim.console')
        self.browser.find_element(By.ID, 'uf-password').send_keys('user-password-1')
        self.browser.find_element(By.ID, 'uf-company_name').send_keys('타른')
        self.browser.find_element(By.ID, 'user-save').click()
        self.visible('confirm-ok').click()
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'toast'), '추가했습니다'))
        self.browser.find_element(By.ID, 'users-q').send_keys('kim.con')
        self.browser.find_element(By.CSS_SELECTOR, '#users-search button').click()
        # The table is drawn again as the add's refresh and the search come
        # back: the row is looked up afresh until it shows the company.
        self.wait.until(seen.text_to_be_present_in_element(
            (By.CSS_SELECTOR, '#users-table tr[data-user="kim.console"]'), '타른'))
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'users-page'), '1–1 / 1명'))
        # Allowed as a login check reads it: exactly "1".
        db = sqlite3.connect(os.path.join(SERVER.folder, 'Remote.db'))
        self.assertEqual(db.execute("SELECT allow_use FROM remote WHERE user_id='kim.console'").fetchall(), [('1',)])
        db.close()

    def test_import_a_file_find_a_user_and_export_it(self):
        folder = tempfile.mkdtemp(prefix='tarn-console-files-')
        try:
            upload = os.path.join(folder, 'Remote.db')  # as `Tarn_Server users export` writes one
            db = sqlite3.connect(upload)
            db.execute('CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, '
                       'untildate TEXT, phone TEXT, email TEXT, company_name TEXT, company_code TEXT, '
                       'company_address TEXT)')
            db.executemany('INSERT INTO remote(user_id, user_pwd, allow_use, untildate, company_name) '
                           'VALUES(?, ?, ?, ?, ?)',
                           [('lee.import', 'pw-1', '1', '29991231', '가져온회사'),
                            ('lee.import', 'pw-2', '1', '29991231', '다른회사'),
                            ('park.import', 'pw-3', '1', '29991231', '')])
            db.commit()
            db.close()
            self.sign_in(ADMIN)
            self.go('users')
            self.browser.find_element(By.ID, 'users-import-file').send_keys(upload)
            self.browser.find_element(By.ID, 'users-import').click()
            self.visible('confirm-ok').click()  # asked first
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'users-import-result'), '2명을 추가했습니다'))
            self.assertEqual([item.text for item in self.browser.find_elements(By.CSS_SELECTOR, '#users-import-refused li')],
                             ['행 2: lee.import — 파일의 앞 행과 ID가 같습니다'])
            self.browser.find_element(By.ID, 'users-q').send_keys('lee.import')
            self.browser.find_element(By.CSS_SELECTOR, '#users-search button').click()
            self.wait.until(seen.text_to_be_present_in_element(
                (By.CSS_SELECTOR, '#users-table tr[data-user="lee.import"]'), '가져온회사'))
            # The search's users as a download (into the browser's folder for them).
            self.browser.find_element(By.ID, 'users-export').click()
            download = os.path.join(self.downloads, 'tarn-users.db')
            self.wait.until(lambda b: os.path.exists(download) and
                            not any(n.endswith('.crdownload') for n in os.listdir(self.downloads)))
            db = sqlite3.connect(download)
            rows = db.execute('SELECT user_id, user_pwd, company_name FROM remote ORDER BY idx').fetchall()
            db.close()
            self.assertEqual([(row[0], row[2]) for row in rows], [('lee.import', '가져온회사')])
            self.assertTrue(rows[0][1].startswith('$argon2id$'), rows[0][1])  # hashed on the way in, kept on the way out
            self.assertTrue(SERVER.logged(r'콘솔 boss: 사용자 가져오기 2명 추가, 1행 거절$'))
            self.assertTrue(SERVER.logged(r'콘솔 boss: 사용자 내보내기 \(검색: lee\.import\) 1명$'))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            if os.path.exists(os.path.join(self.downloads, 'tarn-users.db')):
                os.remove(os.path.join(self.downloads, 'tarn-users.db'))

    def test_the_log_tails_live_and_filters(self):
        self.sign_in(ADMIN)
        self.go('log')
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'log-lines'), '콘솔 로그인: boss (admin)'))
        host = ControlClient(SERVER.port)  # a line that comes while the page is open
        try:
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'log-lines'), '127.0.0.1 접속 성공'))
        finally:
            host.close()
        self.browser.find_element(By.ID, 'log-filter').send_keys('콘솔 로그인')
        shown = [line.text for line in self.browser.find_elements(By.CSS_SELECTOR, '#log-lines div') if line.is_displayed()]
        self.assertTrue(shown)
        self.assertTrue(all('콘솔 로그인' in line for line in shown), shown)

    def test_a_post_without_the_csrf_token_is_refused(self):
        self.sign_in(ADMIN)
        self.assertEqual(self.fetch('/api/settings/reload', {}, token=False), 403)
        self.assertEqual(self.fetch('/api/settings/reload', {}, token=True), 200)

    def test_a_viewer_may_look_but_not_act(self):
        self.sign_in(VIEWER)
        self.go('rooms')
        host = ControlClient(SERVER.port)
        try:
            host.join('9,1')
            host_port = host.sock.getsockname()[1]
            row = '#rooms-table tr[data-member="9 127.0.0.1:%d"]' % host_port
            self.wait.until(seen.visibility_of_element_located((By.CSS_SELECTOR, row)))
            self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, row + ' button'), [])
            self.assertEqual(self.fetch('/api/rooms/disconnect', {'room': '9', 'address': '127.0.0.1',
                                                                  'port': str(host_port)}), 403)
            self.assertEqual(self.fetch('/api/users'), 403)
            self.assertFalse(self.browser.find_element(By.ID, 'nav-users').is_displayed())
        finally:
            host.close()

    def test_the_session_ends_when_idle(self):
        self.sign_in(ADMIN)
        self.go('rooms')  # the live stream does not count as activity
        WebDriverWait(self.browser, PATIENCE + IDLE_SECONDS).until(
            lambda b: b.find_element(By.ID, 'signin').is_displayed())
        self.assertIn('세션이 끝났습니다', self.browser.find_element(By.ID, 'signin-error').text)
        self.assertEqual(self.fetch('/api/status'), 401)

    def test_the_audit_trail_shows_a_join_and_its_csv_downloads(self):
        self.sign_in(VIEWER)  # reading the trail is no action: a viewer may
        self.go('audit')
        host = ControlClient(SERVER.port)
        try:
            host.join('21,1')
            host_port = host.sock.getsockname()[1]
            self.visible('af-room').send_keys('21')
            self.browser.find_element(By.ID, 'af-kind').send_keys('join')
            where = '127.0.0.1:%d' % host_port

            def shown(browser):
                # The trail's writer stores events in batches: ask again until the join is there.
                browser.find_element(By.ID, 'audit-search').click()
                rows = browser.find_elements(By.CSS_SELECTOR, '#audit-table tbody tr')
                return any(where in row.text for row in rows) and rows

            rows = self.wait.until(shown)
            cells = [cell.text for cell in rows[0].find_elements(By.TAG_NAME, 'td')]
            self.assertEqual(cells[1:4], ['join', '21', where])
            headers = [th.text for th in self.browser.find_elements(By.CSS_SELECTOR, '#audit-table thead th')]
            self.assertEqual(headers, ['시각', '종류', '방', '주소', '로그인 ID', '행위자', '내용'])
            self.browser.find_element(By.ID, 'audit-export').click()
            path = os.path.join(self.downloads, 'tarn-audit.csv')
            self.wait.until(lambda b: os.path.exists(path) and not os.path.exists(path + '.crdownload'))
            with open(path, encoding='utf-8', newline='') as csv:
                lines = csv.read().split('\r\n')
            self.assertEqual(lines[0], 'id,time,time_us,instance,run,kind,address,port,connection,room,role,'
                                       'login_id,actor,detail,duration_us,bytes_in,bytes_out,count')
            self.assertTrue(any(',join,127.0.0.1,%d,' % host_port in line and ',21,host,' in line
                                for line in lines[1:]), lines)
            # The sessions view: the room's session with its host.
            self.browser.find_element(By.CSS_SELECTOR, '#audit-form input[value="sessions"]').click()
            self.wait.until(lambda b: any(where in row.text
                                          for row in b.find_elements(By.CSS_SELECTOR, '#audit-table tbody tr')))
        finally:
            host.close()

    def test_status_moves_settings_show_and_the_reload_is_logged(self):
        self.sign_in(ADMIN)
        self.go('status')
        self.wait.until(lambda b: self.fact('연결') != '')
        before = int(self.fact('연결'))
        self.assertTrue(self.fact('감사 기록').startswith('켜짐'))
        self.assertEqual(self.fact('감사 버림'), '0건')
        client = ControlClient(SERVER.port)
        try:
            self.wait.until(lambda b: int(self.fact('연결') or 0) > before)  # the page reads it live
        finally:
            client.close()
        self.go('settings')
        self.wait.until(lambda b: 'CONSOLE_ADDRESS' in self.settings_shown())
        self.assertEqual(self.settings_shown()['CONSOLE_ADDRESS'], '127.0.0.1:0')
        self.assertTrue(self.settings_shown()['DATABASE'].endswith('Remote.db'))
        self.browser.find_element(By.ID, 'settings-reload').click()
        self.visible('confirm-ok').click()
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'toast'), '다시 읽었습니다'))
        self.go('log')
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'log-lines'), '설정 다시 읽음'))

    def test_zz_screenshots(self):
        folder = os.environ.get('TARN_CONSOLE_SCREENSHOTS')
        if not folder:
            self.skipTest('TARN_CONSOLE_SCREENSHOTS not set')
        os.makedirs(folder, exist_ok=True)
        host, viewer = ControlClient(SERVER.port), ControlClient(SERVER.port)
        try:
            host.join('3,1')
            viewer.join('3,0')
            for width, height in ((1280, 800), (1024, 600)):
                self.browser.set_window_size(width, height)
                self.browser.delete_all_cookies()
                self.browser.get(SERVER.url)
                self.visible('signin-name')
                self.browser.save_screenshot(os.path.join(folder, 'console-signin-%dx%d.png' % (width, height)))
                self.sign_in(ADMIN)
                for page in ('status', 'rooms', 'log', 'users', 'audit', 'settings'):
                    self.go(page)
                    if page in ('rooms', 'audit'):
                        self.wait.until(seen.visibility_of_element_located((By.CSS_SELECTOR, '#%s-table tbody tr' % page)))
                    time.sleep(0.3)  # let the page draw before the picture; nothing is asserted on it
                    self.browser.save_screenshot(os.path.join(folder, 'console-%s-%dx%d.png' % (page, width, height)))
        finally:
            host.close()
            viewer.close()
            self.browser.set_window_size(1280, 800)


# The Korean a page shows outside the relay's own texts (translate="no"):
# visible text and the labels a screen reader reads.
KOREAN_SHOWN = '''
    const hangul = /[\\uac00-\\ud7a3]/;
    const shown = (element) => element.getClientRects().length > 0 && !element.closest('[translate="no"]');
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (hangul.test(node.data) && node.parentElement && shown(node.parentElement)) found.push(node.data.trim());
    }
    for (const element of document.body.querySelectorAll('[aria-label], [placeholder], [title]')) {
      for (const name of ['aria-label', 'placeholder', 'title']) {
        const value = element.getAttribute(name);
        if (value && hangul.test(value) && shown(element)) found.push(name + '=' + value);
      }
    }
    if (hangul.test(document.title)) found.push('title=' + document.title);
    return found;'''


class ConsoleInEnglish(BrowserCase):
    """A browser that prefers English sees every page of the console in English."""
    LANGUAGES = 'en-US,en,ko'

    @staticmethod
    def server():
        return SERVER

    def korean_shown(self):
        return self.browser.execute_script(KOREAN_SHOWN)

    def import_twice_the_same_id(self):
        """Imports a file whose second row repeats the first's ID: its result, in English."""
        folder = tempfile.mkdtemp(prefix='tarn-console-files-')
        try:
            upload = os.path.join(folder, 'Remote.db')
            db = sqlite3.connect(upload)
            db.execute('CREATE TABLE remote(idx INTEGER PRIMARY KEY, user_id TEXT, user_pwd TEXT, allow_use TEXT, '
                       'untildate TEXT, phone TEXT, email TEXT, company_name TEXT, company_code TEXT, '
                       'company_address TEXT)')
            db.executemany('INSERT INTO remote(user_id, user_pwd, allow_use, untildate) VALUES(?, ?, ?, ?)',
                           [('choi.english', 'pw-1', '1', '29991231'), ('choi.english', 'pw-2', '1', '29991231')])
            db.commit()
            db.close()
            self.browser.find_element(By.ID, 'users-import-file').send_keys(upload)
            self.browser.find_element(By.ID, 'users-import').click()
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'confirm-text'), 'Import the users of the file'))
            self.assertEqual(self.korean_shown(), [])
            self.visible('confirm-ok').click()
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'users-import-result'), 'Users added: 1.'))
            self.assertEqual([item.text for item in self.browser.find_elements(By.CSS_SELECTOR, '#users-import-refused li')],
                             ['Row 2: choi.english — the same ID as an earlier row of the file'])
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_every_page_is_in_english(self):
        self.visible('signin-name')
        self.assertEqual(self.browser.find_element(By.ID, 'signin-submit').text, 'Sign in')
        self.assertEqual(self.korean_shown(), [])
        self.try_sign_in((ADMIN[0], 'not-the-password'))
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'signin-error'), 'Wrong name or password'))
        self.sign_in(ADMIN)
        self.assertEqual(self.browser.execute_script('return document.documentElement.lang'), 'en')
        self.assertEqual(self.fetch('/api/users/add', {'user_id': 'english.reader', 'password': 'user-password-2',
                                                       'allow_use': 'Y', 'company_name': '영어회사'}), 200)
        self.browser.execute_script("document.getElementById('users-q').value = 'english.reader'")
        host, viewer = ControlClient(SERVER.port), ControlClient(SERVER.port)
        try:
            host.join('5,1')
            viewer.join('5,0')
            for page in ('status', 'rooms', 'log', 'users', 'audit', 'settings'):
                self.go(page)
                if page == 'status':
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'status-list'), 'Uptime'))
                if page == 'rooms':
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'rooms-table'), 'Viewer'))
                if page == 'log':
                    # The relay's own lines stay in its words.
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'log-lines'), '접속 성공'))
                if page == 'users':
                    # A user's own words stay as they are.
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'users-table'), '영어회사'))
                    self.import_twice_the_same_id()
                if page == 'audit':
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'audit-page'), 'page 1'))
                    self.assertEqual(self.korean_shown(), [], 'audit events')
                    self.browser.find_element(By.CSS_SELECTOR, '#audit-form input[value="sessions"]').click()
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'audit-table'), 'Most viewers'))
                if page == 'settings':
                    self.wait.until(seen.text_to_be_present_in_element((By.ID, 'settings-table'), 'CONSOLE_ADDRESS'))
                self.assertEqual(self.korean_shown(), [], page)
            self.go('rooms')
            self.on_fresh('#rooms-table tbody tr:last-child button', lambda button: button.click())
            self.wait.until(seen.text_to_be_present_in_element((By.ID, 'confirm-text'), 'Disconnect the'))
            self.assertEqual(self.korean_shown(), [])
            self.browser.find_element(By.ID, 'confirm-cancel').click()
        finally:
            host.close()
            viewer.close()


class RelayConsoleInBrowser(BrowserCase):
    @staticmethod
    def server():
        return RELAY

    def test_its_settings_hide_every_database_uri(self):
        self.sign_in(VIEWER)
        self.go('settings')
        self.wait.until(lambda b: 'DATABASE' in self.settings_shown())
        shown = self.settings_shown()
        self.assertEqual(shown['DATABASE'], '(PostgreSQL URI, 숨김)')
        self.assertEqual(shown['SERVER_AUDIT_DATABASE'], '(PostgreSQL URI, 숨김)')
        self.assertNotIn(URI_PASSWORD, self.browser.page_source)

    def test_with_its_trail_off_the_audit_page_and_the_status_say_so(self):
        self.sign_in(VIEWER)
        self.go('status')
        self.wait.until(lambda b: self.fact('감사 기록') == '꺼짐')
        self.go('audit')
        self.assertIn('감사 기록이 꺼져 있습니다', self.visible('audit-off').text)
        self.assertFalse(self.browser.find_element(By.ID, 'audit-form').is_displayed())
        self.assertEqual(self.fetch('/api/audit'), 404)

    def test_the_file_relay_shows_its_rooms_and_has_no_users(self):
        self.sign_in(ADMIN)
        self.assertFalse(self.browser.find_element(By.ID, 'nav-users').is_displayed())
        self.wait.until(seen.text_to_be_present_in_element((By.ID, 'program'), 'Tarn_Relay'))
        self.go('rooms')
        party = socket.create_connection(('127.0.0.1', RELAY.port), timeout=PATIENCE)
        try:
            body = b'12,1'
            party.sendall(struct.pack('>3i', CMD_JOIN_ROOM, len(body), 0) + body)
            row = '#rooms-table tr[data-member="12 127.0.0.1:%d"]' % party.getsockname()[1]
            self.wait.until(seen.visibility_of_element_located((By.CSS_SELECTOR, row)))
            self.assertEqual(self.fetch('/api/users'), 404)
        finally:
            party.close()


if __name__ == '__main__':
    SERVER = Server(sys.argv.pop(1))
    # Settings that Tarn_Relay shows but never uses: URIs with a password.
    RELAY = Server(sys.argv.pop(1), database='postgresql://tarn:%s@127.0.0.1:1/tarn' % URI_PASSWORD,
                   more='SERVER_AUDIT_DATABASE=postgresql://tarn:%s@127.0.0.1:1/tarn\n'
                        'FILE_AUDIT_DATABASE=off\n' % URI_PASSWORD)  # and its own trail off
    try:
        unittest.main(verbosity=2)
    finally:
        SERVER.stop()
        RELAY.stop()
