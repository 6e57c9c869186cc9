// The console's pages: one module, no inline script (the policy forbids it),
// every text set with textContent so nothing from the relay becomes markup.
const $ = (id) => document.getElementById(id);
let me = null;          // {name, role, csrf, program, users}
let rooms = null;       // the live stream of 방 현황
let logTimer = null;
let logAfter = 0;
let logPaused = false;
let usersOffset = 0;
let editing = null;     // the user being changed, or null when adding
let statusTimer = null;
let auditQuery = '';    // the filters of the pages shown, as a query
let auditPages = [''];  // where each page up to the one shown starts
let auditNext = '';     // where the page after the one shown starts; '': none

function isAdmin() { return me && me.role === 'admin'; }

function say(text) {
  const toast = $('toast');
  toast.textContent = text;
  clearTimeout(say.timer);
  say.timer = setTimeout(() => { toast.textContent = ''; }, 4000);
}

async function api(path, form) {
  const options = { credentials: 'same-origin', headers: {} };
  if (form) {
    options.method = 'POST';
    options.body = new URLSearchParams(form);
    if (me) options.headers['X-CSRF-Token'] = me.csrf;
  }
  const answer = await fetch(path, options);
  const body = await answer.json().catch(() => ({}));
  if (answer.status === 401 && path !== '/api/signin') {
    showSignIn('세션이 끝났습니다. 다시 로그인하세요.');
    throw new Error('로그인이 필요합니다.');
  }
  if (!answer.ok) throw new Error(body.error || ('오류 ' + answer.status));
  return body;
}

function confirmAction(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// A cell holding the relay's data (an address, a user's company): kept in
// its own words whatever the page's language.
function cell(row, text, className) {
  const td = wordCell(row, text, className);
  td.translate = false;
  return td;
}

// A cell holding one of the console's own words (a role, a mark).
function wordCell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function bytes(n) {
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

// Sign-in and the frame.
function showSignIn(message) {
  stopLive();
  me = null;
  $('app').hidden = true;
  $('signin').hidden = false;
  $('signin-error').textContent = message || '';
  $('signin-name').focus();
}

function showApp() {
  $('signin').hidden = true;
  $('app').hidden = false;
  $('program').textContent = me.program + ' 콘솔';
  $('who').textContent = me.name + (isAdmin() ? ' (관리자)' : ' (보기 전용)');
  $('nav-users').parentElement.hidden = !(me.users && isAdmin());
  $('settings-reload').hidden = !isAdmin();
  $('user-form').hidden = !isAdmin();
  show(location.hash.slice(1) || 'status');
}

$('signin-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    me = await api('/api/signin', new FormData(event.target));
    me = await api('/api/me');
    $('signin-password').value = '';
    showApp();
  } catch (error) {
    me = null;
    $('signin-error').textContent = error.message;
  }
});

$('signout').addEventListener('click', async () => {
  try { await api('/api/signout', {}); } catch (error) { /* ends anyway */ }
  showSignIn('로그아웃했습니다.');
});

// Pages.
function stopLive() {
  if (rooms) { rooms.close(); rooms = null; }
  if (logTimer) { clearInterval(logTimer); logTimer = null; }
  if (statusTimer) { clearInterval(statusTimer); statusTimer = null; }
}

function show(page) {
  if (!$('page-' + page)) page = 'status';
  stopLive();
  for (const section of document.querySelectorAll('.page')) section.hidden = section.id !== 'page-' + page;
  for (const link of document.querySelectorAll('[data-page]')) {
    if (link.dataset.page === page) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  ({ status: watchStatus, rooms: watchRooms, log: watchLog, users: loadUsers, audit: showAudit, settings: loadSettings })[page]();
}

window.addEventListener('hashchange', () => { if (me) { show(location.hash.slice(1)); $('main').focus({ preventScroll: true }); } });

function watchStatus() {
  loadStatus();
  statusTimer = setInterval(loadStatus, 1000);
}

async function loadStatus() {
  const list = $('status-list');
  try {
    const facts = await api('/api/status');
    list.replaceChildren();
    for (const [label, value] of facts) {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = value;
      list.append(dt, dd);
    }
  } catch (error) { say(error.message); }
}

function watchRooms() {
  rooms = new EventSource('/api/rooms/stream');
  rooms.onmessage = (event) => drawRooms(JSON.parse(event.data));
  rooms.onerror = async () => {
    if (rooms) rooms.close();
    rooms = null;
    try { await api('/api/me'); setTimeout(() => { if (me && !$('page-rooms').hidden) watchRooms(); }, 1000); }
    catch (error) { /* signed out: the sign-in shows */ }
  };
}

function drawRooms(list) {
  const body = $('rooms-table').tBodies[0];
  const rows = [];
  let members = 0;
  for (const room of list) {
    for (const member of room.members) {
      members += 1;
      const row = document.createElement('tr');
      const key = room.room + ' ' + member.address + ':' + member.port;
      row.dataset.member = key;
      if (member.stalled) row.className = 'stalled';
      cell(row, String(room.room), 'number');
      wordCell(row, member.role);
      cell(row, (member.address.includes(':') ? '[' + member.address + ']' : member.address) + ':' + member.port);
      cell(row, member.login);
      cell(row, bytes(member.rate) + '/s', 'number');
      cell(row, bytes(member.queued), 'number');
      wordCell(row, member.stalled ? '막힘' : '');
      const action = row.insertCell();
      if (isAdmin()) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'danger';
        button.textContent = '연결 끊기';
        button.setAttribute('aria-label', '연결 끊기: 방 ' + key);
        button.addEventListener('click', () => endMember(room.room, member));
        action.append(button);
      }
      rows.push(row);
    }
  }
  // The focused button keeps its place when its row is still there.
  const focused = document.activeElement && document.activeElement.closest('tr');
  const focusedKey = focused && focused.dataset.member;
  body.replaceChildren(...rows);
  if (focusedKey) {
    const again = body.querySelector('tr[data-member="' + CSS.escape(focusedKey) + '"] button');
    if (again) again.focus();
  }
  $('rooms-summary').textContent = list.length ? '방 ' + list.length + '개, 구성원 ' + members + '명' : '사용 중인 방이 없습니다.';
}

async function endMember(room, member) {
  const where = member.address + ':' + member.port;
  if (!await confirmAction('방 ' + room + '의 ' + member.role + ' ' + where + '의 연결을 끊을까요?')) return;
  try {
    await api('/api/rooms/disconnect', { room: room, address: member.address, port: member.port });
    say('연결을 끊었습니다: ' + where);
  } catch (error) { say(error.message); }
}

function watchLog() {
  const pull = async () => {
    if (logPaused) return;
    try {
      const lines = await api('/api/log?after=' + logAfter);
      if (!lines.length) return;
      logAfter = lines[lines.length - 1].n;
      const view = $('log-lines');
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
      const filter = $('log-filter').value;
      for (const line of lines) {
        const div = document.createElement('div');
        div.translate = false;  // the relay's own line, in its own words
        div.textContent = line.t;
        div.hidden = filter !== '' && !line.t.includes(filter);
        view.append(div);
      }
      while (view.childElementCount > 2000) view.firstElementChild.remove();
      if (atEnd) view.scrollTop = view.scrollHeight;
    } catch (error) { /* the next pull tries again */ }
  };
  pull();
  logTimer = setInterval(pull, 1000);
}

$('log-pause').addEventListener('click', () => {
  logPaused = !logPaused;
  $('log-pause').setAttribute('aria-pressed', String(logPaused));
  $('log-pause').textContent = logPaused ? '계속' : '일시 정지';
});

$('log-filter').addEventListener('input', () => {
  const filter = $('log-filter').value;
  for (const div of $('log-lines').children) div.hidden = filter !== '' && !div.textContent.includes(filter);
});

async function loadUsers() {
  try {
    const q = encodeURIComponent($('users-q').value);
    const page = await api('/api/users?q=' + q + '&offset=' + usersOffset);
    const body = $('users-table').tBodies[0];
    const rows = page.users.map((user) => {
      const row = document.createElement('tr');
      row.dataset.user = user.user_id;
      cell(row, user.user_id);
      cell(row, user.allow_use);
      cell(row, user.untildate);
      cell(row, user.company_name);
      cell(row, user.phone);
      const action = row.insertCell();
      const change = document.createElement('button');
      change.type = 'button';
      change.textContent = '변경';
      change.setAttribute('aria-label', '변경: ' + user.user_id);
      change.addEventListener('click', () => editUser(user));
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'danger';
      remove.textContent = '삭제';
      remove.setAttribute('aria-label', '삭제: ' + user.user_id);
      remove.addEventListener('click', () => deleteUser(user.user_id));
      action.append(change, ' ', remove);
      return row;
    });
    body.replaceChildren(...rows);
    const last = Math.min(page.offset + page.per_page, page.total);
    $('users-page').textContent = page.total ? (page.offset + 1) + '–' + last + ' / ' + page.total + '명' : '찾은 사용자 없음';
    $('users-prev').disabled = page.offset === 0;
    $('users-next').disabled = last >= page.total;
  } catch (error) { say(error.message); }
}

$('users-search').addEventListener('submit', (event) => { event.preventDefault(); usersOffset = 0; loadUsers(); });

// 내보내기: every user the search finds (all of them with no search), as a
// Remote.db file that `Tarn_Server users import` and 가져오기 read.
$('users-export').addEventListener('click', () => {
  const q = $('users-q').value;
  $('users-export').href = '/api/users/export' + (q ? '?q=' + encodeURIComponent(q) : '');
});

const kMaxImportBytes = 128 * 1024 * 1024;

// 가져오기: the file's users in one go; IDs the store has are left alone.
$('users-import').addEventListener('click', async () => {
  const file = $('users-import-file').files[0];
  const result = $('users-import-result');
  if (!file) { say('가져올 파일을 고르세요.'); return; }
  if (file.size > kMaxImportBytes) {
    say('파일이 너무 큽니다(최대 128 MiB). 더 큰 파일은 Tarn_Server users import로 가져오세요.');
    return;
  }
  if (!await confirmAction('파일 ' + file.name + '(' + bytes(file.size) + ')의 사용자를 가져올까요? 이미 있는 ID는 건너뜁니다.')) return;
  result.replaceChildren('가져오는 중…');
  try {
    const answer = await fetch('/api/users/import', {
      method: 'POST', credentials: 'same-origin', body: file,
      headers: { 'X-CSRF-Token': me.csrf, 'Content-Type': 'application/octet-stream' },
    });
    const body = await answer.json().catch(() => ({}));
    if (answer.status === 401) { showSignIn('세션이 끝났습니다. 다시 로그인하세요.'); return; }
    if (answer.status === 503) throw new Error('다른 가져오기 파일을 받는 중입니다. 끝난 뒤에 다시 하세요.');
    if (answer.status === 413) throw new Error('파일이 너무 큽니다(최대 128 MiB).');
    if (!answer.ok) throw new Error(body.error || ('오류 ' + answer.status));
    const summary = document.createElement('p');
    summary.textContent = body.added + '명을 추가했습니다.' +
      (body.refused_count ? ' 가져오지 않은 행 ' + body.refused_count + '개' +
        (body.refused_count > body.refused.length ? '(처음 ' + body.refused.length + '개만 보입니다):' : ':') : '');
    const list = document.createElement('ul');
    list.id = 'users-import-refused';
    for (const row of body.refused) {
      const item = document.createElement('li');
      item.textContent = '행 ' + row.row + ': ' + row.user_id + ' — ' + row.reason;
      list.append(item);
    }
    result.replaceChildren(summary, list);
    usersOffset = 0;
    loadUsers();
  } catch (error) {
    result.replaceChildren('가져오지 못했습니다(아무것도 바뀌지 않았습니다): ' + error.message);
  }
});
$('users-prev').addEventListener('click', () => { usersOffset = Math.max(0, usersOffset - 50); loadUsers(); });
$('users-next').addEventListener('click', () => { usersOffset += 50; loadUsers(); });

function editUser(user) {
  editing = user ? user.user_id : null;
  const form = $('user-form');
  form.reset();
  for (const name of ['user_id', 'allow_use', 'untildate', 'phone', 'email', 'company_name', 'company_code', 'company_address']) {
    if (user) form.elements[name].value = user[name];
  }
  form.elements.user_id.readOnly = !!user;
  $('user-form-title').textContent = user ? '사용자 변경: ' + user.user_id : '사용자 추가';
  $('user-save').textContent = user ? '변경' : '추가';
  $('uf-password').placeholder = user ? '비워 두면 그대로' : '';
  (user ? $('uf-password') : $('uf-user_id')).focus();
}

$('user-new').addEventListener('click', () => editUser(null));

$('user-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const id = form.get('user_id');
  const text = editing ? '사용자 ' + id + '을(를) 바꿀까요?' : '사용자 ' + id + '을(를) 추가할까요?';
  if (!await confirmAction(text)) return;
  try {
    await api(editing ? '/api/users/change' : '/api/users/add', form);
    say(editing ? '바꿨습니다: ' + id : '추가했습니다: ' + id);
    editUser(null);
    loadUsers();
  } catch (error) { say(error.message); }
});

async function deleteUser(id) {
  if (!await confirmAction('사용자 ' + id + '을(를) 삭제할까요? 되돌릴 수 없습니다.')) return;
  try {
    await api('/api/users/delete', { user_id: id });
    say('삭제했습니다: ' + id);
    loadUsers();
  } catch (error) { say(error.message); }
}

// 감사 기록: the trail's filters, events or sessions newest first, a page
// at a time, and its CSV.
function auditFilters() {
  const query = new URLSearchParams();
  const form = $('audit-form');
  const sessions = form.elements.view.value === 'sessions';
  query.set('view', form.elements.view.value);
  for (const name of ['since', 'until', 'room', 'id', 'address', 'kind']) {
    if (name === 'kind' && sessions) continue;  // sessions are made of room events
    const value = form.elements[name].value.trim();
    if (value) query.set(name, value);
  }
  return query;
}

function showAudit() {
  $('audit-off').hidden = me.audit;
  for (const id of ['audit-form', 'af-kinds', 'audit-table', 'audit-prev', 'audit-next']) $(id).hidden = !me.audit;
  if (!me.audit) return;
  if (!auditQuery) applyAuditFilters();
  else loadAudit();
}

function applyAuditFilters() {
  const query = auditFilters();
  auditQuery = query.toString();
  auditPages = [''];
  const csv = new URLSearchParams(query);
  csv.delete('view');
  $('audit-export').href = '/api/audit/export?' + csv.toString();
  const sessions = query.get('view') === 'sessions';
  $('af-kind').disabled = sessions;
  $('audit-table').className = 'grid audit ' + (sessions ? 'sessions' : 'events');
  loadAudit();
}

async function loadAudit() {
  const after = auditPages[auditPages.length - 1];
  const note = $('audit-note');
  try {
    const page = await api('/api/audit?' + auditQuery + (after ? '&after=' + encodeURIComponent(after) : ''));
    const table = $('audit-table');
    const head = document.createElement('tr');
    for (const column of page.columns) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = column;
      head.append(th);
    }
    table.tHead.replaceChildren(head);
    table.tBodies[0].replaceChildren(...page.rows.map((cells) => {
      const row = document.createElement('tr');
      for (const text of cells) cell(row, text).title = text;  // the whole text where a cell is cut
      return row;
    }));
    auditNext = page.next;
    $('audit-page').textContent = auditPages.length + '쪽, ' + page.rows.length + '건';
    $('audit-prev').disabled = auditPages.length < 2;
    $('audit-next').disabled = !page.next;
    note.textContent = page.note || (page.rows.length ? '' : '조건에 맞는 기록이 없습니다.');
  } catch (error) { note.textContent = error.message; }
}

$('audit-form').addEventListener('submit', (event) => { event.preventDefault(); applyAuditFilters(); });
for (const radio of $('audit-form').elements.view) radio.addEventListener('change', applyAuditFilters);
$('audit-next').addEventListener('click', () => {
  if (!auditNext) return;
  auditPages.push(auditNext);
  loadAudit();
});
$('audit-prev').addEventListener('click', () => {
  if (auditPages.length < 2) return;
  auditPages.pop();
  loadAudit();
});

async function loadSettings() {
  try {
    const settings = await api('/api/settings');
    const body = $('settings-table').tBodies[0];
    body.replaceChildren(...settings.map(([name, value]) => {
      const row = document.createElement('tr');
      cell(row, name);
      wordCell(row, value);  // a value of its own, or the console's "(기본값)"
      return row;
    }));
  } catch (error) { say(error.message); }
}

$('settings-reload').addEventListener('click', async () => {
  if (!await confirmAction('설정 파일을 다시 읽을까요?')) return;
  try {
    await api('/api/settings/reload', {});
    say('설정을 다시 읽었습니다. 결과는 로그에 있습니다.');
    setTimeout(loadSettings, 500);
  } catch (error) { say(error.message); }
});

// At load: signed in already (a reload of the page), or the sign-in.
(async () => {
  try {
    const answer = await fetch('/api/me', { credentials: 'same-origin' });
    if (!answer.ok) throw new Error();
    me = await answer.json();
    showApp();
  } catch (error) { showSignIn(''); }
})();
