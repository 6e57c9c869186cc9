// English for a browser that asks for it. The pages are written in Korean,
// the operator's language; when the browser prefers English (its first
// language that is Korean or English is English), every text the console
// itself shows is put into English as it appears: the Korean text is the
// key, as a message id is in gettext. Texts from the relay itself (log
// lines, users, settings' values) stay as they are, and so does anything
// inside an element marked translate="no". A browser preferring Korean, or
// neither, sees the pages untouched and pays nothing.

// Exact texts.
const words = new Map(Object.entries({
  'Tarn 콘솔': 'Tarn console',
  'Tarn 콘솔 로그인': 'Tarn console sign-in',
  '본문으로 건너뛰기': 'Skip to content',
  '이름': 'Name',
  '비밀번호': 'Password',
  '로그인': 'Sign in',
  '로그아웃': 'Sign out',
  '페이지': 'Pages',
  '상태': 'Status',
  '방 현황': 'Rooms',
  '로그': 'Log',
  '사용자': 'Users',
  '설정': 'Settings',
  '방': 'Room',
  '역할': 'Role',
  '주소:포트': 'Address:port',
  '로그인 ID': 'Login ID',
  '보내는 속도': 'Send rate',
  '대기': 'Queued',
  '동작': 'Actions',
  '호스트': 'Host',
  '뷰어': 'Viewer',
  '막힘': 'stalled',
  '연결 끊기': 'Disconnect',
  '사용 중인 방과 구성원, 1초마다 새로 고침': 'Rooms in use and their members, refreshed every second',
  '사용 중인 방이 없습니다.': 'No room is in use.',
  '일시 정지': 'Pause',
  '계속': 'Resume',
  '거르기': 'Filter',
  '내려받기': 'Download',
  '로그 줄': 'Log lines',
  '찾기': 'Search',
  '사용자 목록': 'Users',
  '사용': 'Allowed',
  '만료일': 'Expires',
  '회사': 'Company',
  '전화': 'Phone',
  '이전': 'Previous',
  '다음': 'Next',
  '찾은 사용자 없음': 'No user found',
  '사용자 추가': 'Add a user',
  '사용 허가': 'Allowed',
  '전자우편': 'E-mail',
  '회사 코드': 'Company code',
  '회사 주소': 'Company address',
  '추가': 'Add',
  '변경': 'Change',
  '삭제': 'Delete',
  '새로 입력': 'New',
  '비워 두면 그대로': 'Empty: unchanged',
  '지금 쓰는 설정입니다(읽기 전용). 파일을 고친 뒤 다시 읽기를 누르세요.':
    'The settings in force (read only). Edit the file, then press Reload.',
  '다시 읽기': 'Reload',
  '값': 'Value',
  '취소': 'Cancel',
  '확인': 'OK',
  '설정 파일을 다시 읽을까요?': 'Read the settings file again?',
  '설정을 다시 읽었습니다. 결과는 로그에 있습니다.': 'The settings were read again; the result is in the log.',
  '세션이 끝났습니다. 다시 로그인하세요.': 'The session has ended. Please sign in again.',
  '로그인이 필요합니다.': 'Please sign in.',
  '로그아웃했습니다.': 'Signed out.',
  // Answers of the console.
  '다른 사이트에서 온 요청은 받지 않습니다.': 'A request from another site is refused.',
  '요청 확인 토큰이 없거나 맞지 않습니다.': 'The request token is missing or wrong.',
  '로그인 실패가 많아 잠시 막혔습니다. 잠시 후 다시 하세요.': 'Too many failed sign-ins: blocked for a while. Try again later.',
  '계정 저장소를 읽을 수 없습니다.': 'The account store cannot be read.',
  '이름 또는 비밀번호가 맞지 않습니다.': 'Wrong name or password.',
  '관리자만 할 수 있습니다.': 'Only an admin may do this.',
  '관리자만 볼 수 있습니다.': 'Only an admin may see this.',
  '없는 주소입니다.': 'No such page.',
  '그 구성원은 이미 방에 없습니다.': 'That member has already left the room.',
  '사용자 ID를 넣으세요.': 'Enter a user ID.',
  '비밀번호를 넣으세요.': 'Enter a password.',
  '그런 사용자가 없습니다.': 'No such user.',
  '서비스가 아직 시작 중입니다. 잠시 후 다시 하세요.': 'The service is still starting. Try again in a moment.',
  // Labels and values of 상태 and 설정.
  '프로그램': 'Program',
  '버전': 'Version',
  '가동 시간': 'Uptime',
  '한도': 'Limits',
  '사용자 저장소': 'User store',
  '서비스': 'Service',
  '서비스 멈춤': 'stopped',
  '연결': 'Connections',
  '사용 중인 방': 'Rooms in use',
  '속도(지난 조회 뒤)': 'Rate (since the last look)',
  '보관 중인 바이트': 'Bytes held',
  '로그인 확인': 'Login checks',
  '저장소 상태': 'Store health',
  '정상': 'good',
  '오류': 'error',
  '아직 조회 없음': 'no look-up yet',
  '(읽을 수 없음)': '(cannot be read)',
  '(PostgreSQL URI, 숨김)': '(PostgreSQL URI, hidden)',
  '(기본값)': '(default)',
  // 사용자's files.
  '파일로 가져오기와 내보내기': 'Import and export as files',
  '내보내기': 'Export',
  '가져올 파일(Remote.db)': 'File to import (Remote.db)',
  '가져오기': 'Import',
  '가져오는 중…': 'Importing…',
  '가져올 파일을 고르세요.': 'Choose a file to import.',
  '가져올 파일이 비어 있습니다.': 'The file to import is empty.',
  '파일이 너무 큽니다(최대 128 MiB).': 'The file is too large (at most 128 MiB).',
  '파일이 너무 큽니다(최대 128 MiB). 더 큰 파일은 Tarn_Server users import로 가져오세요.':
    'The file is too large (at most 128 MiB). Import a larger one with Tarn_Server users import.',
  '다른 가져오기나 내보내기가 진행 중입니다. 끝난 뒤에 다시 하세요.':
    'Another import or export is running. Try again when it has ended.',
  '다른 가져오기 파일을 받는 중입니다. 끝난 뒤에 다시 하세요.':
    'Another file to import is being received. Try again when it has ended.',
  '임시 폴더를 만들 수 없습니다.': 'No temporary folder can be made.',
  '받은 파일을 임시 폴더에 쓸 수 없습니다.': 'The file received cannot be written to a temporary folder.',
  '내보낸 파일을 읽을 수 없습니다.': 'The exported file cannot be read.',
  '알 수 없는 오류': 'unknown error',
  '파일의 앞 행과 ID가 같습니다': 'the same ID as an earlier row of the file',
  '이미 있는 ID입니다': 'the ID exists already',
  // 감사 기록.
  '감사 기록': 'Audit trail',
  '감사 기록이 꺼져 있습니다.': 'The audit trail is off.',
  '감사 기록이 꺼져 있습니다. AUDIT_DATABASE를 설정하고 프로그램을 다시 시작하면 켜집니다.':
    'The audit trail is off. Set AUDIT_DATABASE and start the program again to turn it on.',
  '감사 기록 조건': 'Audit trail filters',
  '보기': 'View',
  '사건': 'Events',
  '세션': 'Sessions',
  '시작': 'Start',
  '끝': 'End',
  '주소': 'Address',
  '종류': 'Kind',
  '조회': 'Show',
  'CSV 내보내기': 'Export CSV',
  '종류: connection_opened connection_closed join leave displaced room_opened room_closed login file_request file_state file_transfer security operator start stop flood_summary (쉼표로 여럿). CSV는 조건에 맞는 사건을 오래된 것부터 최대 100,000건 내려받습니다(넘으면 파일 이름에 first-100000).':
    'Kinds: connection_opened connection_closed join leave displaced room_opened room_closed login file_request file_state file_transfer security operator start stop flood_summary (several with commas). The CSV holds the events the filters select, oldest first, at most 100,000 (beyond that, the file name says first-100000).',
  '감사 기록, 최근 것부터': 'Audit trail, newest first',
  '조건에 맞는 기록이 없습니다.': 'No record matches.',
  '쪽 위치를 읽을 수 없습니다.': 'The page position cannot be read.',
  '시각': 'Time',
  '행위자': 'Actor',
  '내용': 'Detail',
  '인스턴스': 'Instance',
  '시간': 'Duration',
  '바이트': 'Bytes',
  '파일': 'Files',
  '최대 뷰어': 'Most viewers',
  '꺼짐': 'off',
  '감사 저장소': 'Audit store',
  '닿지 않음 (사건은 보관 중)': 'unreachable (events kept)',
  '감사 대기': 'Audit queue',
  '감사 버림': 'Audit events dropped',
  '감사 보관': 'Audit spool',
}));

// Texts with parts of their own: a pattern, and its English made from the parts.
const patterns = [
  [/^(.+) 콘솔$/, (m) => m[1] + ' console'],
  [/^(.+) \(관리자\)$/, (m) => m[1] + ' (admin)'],
  [/^(.+) \(보기 전용\)$/, (m) => m[1] + ' (view only)'],
  [/^방 (\d+)개, 구성원 (\d+)명$/, (m) => m[1] + ' rooms, ' + m[2] + ' members'],
  [/^연결 끊기: 방 (.+)$/, (m) => 'Disconnect: room ' + m[1]],
  [/^방 (\d+)의 (\S+) (.+)의 연결을 끊을까요\?$/, (m) => 'Disconnect the ' + english(m[2]).toLowerCase() + ' ' + m[3] + ' in room ' + m[1] + '?'],
  [/^연결을 끊었습니다: (.+)$/, (m) => 'Disconnected: ' + m[1]],
  [/^(\d+)–(\d+) \/ (\d+)명$/, (m) => m[1] + '–' + m[2] + ' of ' + m[3] + ' users'],
  [/^변경: (.+)$/, (m) => 'Change: ' + m[1]],
  [/^삭제: (.+)$/, (m) => 'Delete: ' + m[1]],
  [/^사용자 변경: (.+)$/, (m) => 'Change user: ' + m[1]],
  [/^사용자 (.+)을\(를\) 바꿀까요\?$/, (m) => 'Change user ' + m[1] + '?'],
  [/^사용자 (.+)을\(를\) 추가할까요\?$/, (m) => 'Add user ' + m[1] + '?'],
  [/^사용자 (.+)을\(를\) 삭제할까요\? 되돌릴 수 없습니다\.$/, (m) => 'Delete user ' + m[1] + '? This cannot be undone.'],
  [/^바꿨습니다: (.+)$/, (m) => 'Changed: ' + m[1]],
  [/^추가했습니다: (.+)$/, (m) => 'Added: ' + m[1]],
  [/^삭제했습니다: (.+)$/, (m) => 'Deleted: ' + m[1]],
  [/^오류 (\d+)$/, (m) => 'Error ' + m[1]],
  [/^서비스 중 :(\d+)$/, (m) => 'serving on port ' + m[1]],
  [/^받음 (\d+) B\/s, 보냄 (\d+) B\/s$/, (m) => m[1] + ' B/s in, ' + m[2] + ' B/s out'],
  [/^성공 (\d+), 실패 (\d+)$/, (m) => m[1] + ' succeeded, ' + m[2] + ' failed'],
  [/^(\d+)일 (\d\d:\d\d:\d\d)$/, (m) => m[1] + 'd ' + m[2]],
  [/^파일 (.+)\((.+)\)의 사용자를 가져올까요\? 이미 있는 ID는 건너뜁니다\.$/,
    (m) => 'Import the users of the file ' + m[1] + ' (' + m[2] + ')? IDs already there are skipped.'],
  [/^(\d+)명을 추가했습니다\.$/, (m) => 'Users added: ' + m[1] + '.'],
  [/^(\d+)명을 추가했습니다\. 가져오지 않은 행 (\d+)개:$/, (m) => 'Users added: ' + m[1] + '. Rows not imported: ' + m[2] + ':'],
  [/^(\d+)명을 추가했습니다\. 가져오지 않은 행 (\d+)개\(처음 (\d+)개만 보입니다\):$/,
    (m) => 'Users added: ' + m[1] + '. Rows not imported: ' + m[2] + ' (the first ' + m[3] + ' shown):'],
  [/^행 (\d+): (.+) — (.+)$/, (m) => 'Row ' + m[1] + ': ' + m[2] + ' — ' + english(m[3])],
  [/^가져오지 못했습니다\(아무것도 바뀌지 않았습니다\): (.+)$/, (m) => 'Not imported (nothing changed): ' + english(m[1])],
  [/^(\d+)쪽, (\d+)건$/, (m) => 'page ' + m[1] + ', ' + m[2] + ' records'],
  [/^조건을 읽을 수 없습니다: (.+)$/, (m) => 'The filters cannot be read: ' + m[1]],
  [/^방 사건 가운데 최근 (\d+)건으로 만든 세션입니다\. 더 오래된 세션은 기간\(끝\)을 좁혀 보세요\.$/,
    (m) => 'Sessions made from the newest ' + m[1] + ' room events. For older sessions, narrow the period (End).'],
  [/^켜짐: (.+)$/, (m) => 'on: ' + m[1]],
  [/^(\d+)건, 지연 (\d+) ms$/, (m) => m[1] + ' events, ' + m[2] + ' ms behind'],
  [/^(\d+)건$/, (m) => m[1] + ' events'],
  [/^(\d+)건, (\d+) B$/, (m) => m[1] + ' events, ' + m[2] + ' B'],
];

const hangul = /[\uac00-\ud7a3]/;

// The English of `text`, or `text` itself when it has none.
export function english(text) {
  const key = text.trim();
  if (!hangul.test(key)) return text;
  const word = words.get(key);
  if (word !== undefined) return text.replace(key, word);
  for (const [pattern, make] of patterns) {
    const m = key.match(pattern);
    if (m) return text.replace(key, make(m));
  }
  return text;
}

// Whether the browser's first language that the console speaks is English.
export function wantsEnglish(languages) {
  for (const language of languages) {
    const primary = language.toLowerCase().split('-')[0];
    if (primary === 'ko') return false;
    if (primary === 'en') return true;
  }
  return false;
}

const attributes = ['aria-label', 'placeholder', 'title'];

function kept(node) {
  const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  return element !== null && element.closest('[translate="no"]') !== null;
}

function translateText(node) {
  if (kept(node)) return;
  const done = english(node.data);
  if (done !== node.data) node.data = done;
}

function translateElement(element) {
  if (kept(element)) return;
  for (const name of attributes) {
    const value = element.getAttribute(name);
    if (value !== null) {
      const done = english(value);
      if (done !== value) element.setAttribute(name, done);
    }
  }
}

function translateTree(root) {
  if (root.nodeType === Node.TEXT_NODE) { translateText(root); return; }
  if (root.nodeType !== Node.ELEMENT_NODE) return;
  translateElement(root);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) translateText(node);
    else translateElement(node);
  }
}

if (wantsEnglish(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''])) {
  document.documentElement.lang = 'en';
  document.title = english(document.title);
  translateTree(document.body);
  // What the pages draw later: each change is put into English as it comes
  // (a text this module set is English already and is left alone).
  new MutationObserver((changes) => {
    for (const change of changes) {
      if (change.type === 'characterData') translateText(change.target);
      else if (change.type === 'attributes') translateElement(change.target);
      else for (const node of change.addedNodes) translateTree(node);
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: attributes });
}
