#!/usr/bin/env bash
# Measures Tarn_Server and Tarn_Relay beside socat and a direct loopback
# connection, all in one run, and prints one table (see BENCHMARKS.md).
#   scripts/bench.sh                          every scenario, 5 to 8 minutes
#   scripts/bench.sh --quick                  smaller counts (for profiling)
#   scripts/bench.sh --scenarios file,rtt     some of file,rtt,fanout,slowfan,scale,idle,login,abuse
#                                             (slowfan: 64 KiB frames to 2 fast
#                                             viewers, alone and beside one
#                                             that reads 256 KiB/s, on a
#                                             Tarn_Server started with
#                                             MAX_RECEIVER_LAG_SECONDS=5 and on
#                                             today's defaults)
#   scripts/bench.sh --scenarios abuse --hammer-seconds 20
#                                             the attacks alone, the password
#                                             hammer shortened from 120 s
#   TARN_ABUSE_ONLY=readers,logs scripts/bench.sh --scenarios abuse
#                                             only those attack groups (timing,
#                                             hammer, logins, payloads, flood,
#                                             table, metrics, console, texts,
#                                             readers, logs)
#   scripts/bench.sh --metrics --scenarios file,rtt
#                                             also a second Tarn_Server and
#                                             Tarn_Relay with METRICS_ADDRESS
#                                             set, scraped once a second: the
#                                             file relay and round trip rows
#                                             "metrics on" beside the others
#   scripts/bench.sh --baseline 192d998 --scenarios file,rtt,fanout,slowfan,idle
#                                             also Tarn_Server and Tarn_Relay
#                                             built from that revision (in a
#                                             worktree of its own, Release, into
#                                             build-bench-baseline/, kept for
#                                             the next run of the same one):
#                                             their rows "(baseline REV)"
#                                             beside today's
#   scripts/bench.sh --console [--console-rounds 5] [--quick]
#                                             the round trip and the fan-out
#                                             (rtt,fanout) against a
#                                             Tarn_Server with its console
#                                             off and one with it on and
#                                             300,000 users in its store, no
#                                             page open and then 10 live 방
#                                             현황 pages watching; both hold
#                                             2,000 idle members in the 80
#                                             rooms the benchmark leaves free
#                                             (1-9, 30-100). The three take
#                                             turns, 5 rounds, then one table
#                                             of medians and spread, and each
#                                             console page's answer time
#   TARN_BENCH_AUDIT=off scripts/bench.sh --scenarios file,rtt,fanout
#                                             the programs without their audit
#                                             trail (AUDIT_DATABASE=off), for
#                                             the rows beside which its cost
#                                             is read
# Builds Release into build-bench/ (or $TARN_BENCH_BUILD_DIR), copies both
# programs into a temporary folder with settings of their own, starts them
# headless on free ports of 127.0.0.1, runs the load generator and stops
# everything it started (TARN_BENCH_JOBS=2: the build's jobs, on a machine
# others share; all cores by default). TARN_BENCH_WRAP="valgrind --tool=callgrind" (say)
# starts both servers under that command.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARN_BENCH_BUILD_DIR:-build-bench}"

# --metrics and --baseline REF are the script's own; every other argument
# goes to tarn_bench.
command_line="$*"
metrics=0
console=0
console_rounds=5
baseline_ref=""
bench_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --metrics) metrics=1 ;;
    --console) console=1 ;;
    --console-rounds)
      [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || { echo "bench: --console-rounds needs a number" >&2; exit 2; }
      console_rounds="$2"
      shift
      ;;
    --baseline)
      [ $# -ge 2 ] || { echo "bench: --baseline needs a revision" >&2; exit 2; }
      baseline_ref="$2"
      shift
      ;;
    *) bench_args+=("$1") ;;
  esac
  shift
done
read -r -a wrap <<<"${TARN_BENCH_WRAP:-}"  # split into words, no globbing
start_wait=15
[ ${#wrap[@]} -gt 0 ] && start_wait=120

socat_path="$(command -v socat || true)"
if [ -z "$socat_path" ]; then
  echo "bench: socat is missing; scripts/setup.sh --deps installs it" >&2
  exit 1
fi

echo "bench: building (Release) in $build_dir" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "${TARN_BENCH_JOBS:-$(nproc)}" --target Tarn_Server Tarn_Relay tarn_bench >"$build_dir/bench-build.log" 2>&1 ||
  { cat "$build_dir/bench-build.log" >&2; exit 1; }
bench="$build_dir/bench/tarn_bench"

work="$(mktemp -d -t tarn-bench.XXXXXX)"
started=()
baseline_worktree=""

# Removes the baseline's worktree, if this script made one.
remove_baseline_worktree() {
  if [ -n "$baseline_worktree" ]; then
    git worktree remove --force "$baseline_worktree" 2>/dev/null || rm -rf "$baseline_worktree"
    baseline_worktree=""
  fi
}

# Stops what this script started, by process id, and removes the folder.
cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  remove_baseline_worktree
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# With --baseline REF: Tarn_Server and Tarn_Relay of that revision, built in
# Release from a detached worktree into $baseline_dir, which keeps them (and
# the revision they are of) for the next run that asks for the same one.
baseline_dir="${TARN_BENCH_BASELINE_DIR:-build-bench-baseline}"
baseline_name=""
if [ -n "$baseline_ref" ]; then
  baseline_rev="$(git rev-parse --verify --quiet "$baseline_ref^{commit}")" ||
    { echo "bench: --baseline $baseline_ref is not a revision of this repository" >&2; exit 2; }
  baseline_name="$(git rev-parse --short "$baseline_rev")"
  if [ -x "$baseline_dir/Tarn_Server" ] && [ -x "$baseline_dir/Tarn_Relay" ] &&
    [ "$(cat "$baseline_dir/REVISION" 2>/dev/null)" = "$baseline_rev" ]; then
    echo "bench: baseline $baseline_name already built in $baseline_dir" >&2
  else
    echo "bench: building the baseline $baseline_name (Release) in $baseline_dir" >&2
    mkdir -p "$baseline_dir"
    rm -f "$baseline_dir/REVISION" "$baseline_dir/Tarn_Server" "$baseline_dir/Tarn_Relay"
    baseline_worktree="$baseline_dir/src"
    [ "${baseline_worktree#/}" = "$baseline_worktree" ] && baseline_worktree="$(pwd)/$baseline_worktree"
    git worktree remove --force "$baseline_worktree" 2>/dev/null || true  # a run that was killed
    rm -rf "$baseline_worktree"
    git worktree add --force --detach "$baseline_worktree" "$baseline_rev" >"$baseline_dir/worktree.log" 2>&1 ||
      { cat "$baseline_dir/worktree.log" >&2; exit 1; }
    cmake -S "$baseline_worktree" -B "$baseline_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      >"$baseline_dir/bench-build.log" 2>&1 &&
      cmake --build "$baseline_dir/build" -j "$(nproc)" --target Tarn_Server Tarn_Relay \
        >>"$baseline_dir/bench-build.log" 2>&1 ||
      { cat "$baseline_dir/bench-build.log" >&2; exit 1; }
    cp "$baseline_dir/build/Tarn_Server" "$baseline_dir/build/Tarn_Relay" "$baseline_dir/"
    echo "$baseline_rev" >"$baseline_dir/REVISION"
    remove_baseline_worktree
  fi
fi

# Waits until the program whose log is $1 and id is $2 reports its port $3 in
# service; prints 0 when it did not.
wait_for_service() {
  local log="$1" pid="$2" port="$3"
  for _ in $(seq $((start_wait * 10))); do
    if grep -q "^$port " "$log" 2>/dev/null; then echo "$port"; return; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: $(basename "$log" .log) did not start; see its log:" >&2
  sed 's/^/    /' "$log" >&2 || true
  echo 0
}

# Starts ./PROGRAM from DIR headless with the settings file CONFIG, its
# output in LOG; sets started_pid, and the program is stopped at the end.
start_headless() {
  local dir="$1" program="$2" config="$3" log="$4"
  (cd "$dir" && exec "${wrap[@]}" "./$program" --headless --config "$config" >"$log" 2>&1) &
  started_pid=$!
  started+=("$started_pid")
}

mkdir -p "$work/bin" "$work/config"
cp "$build_dir/Tarn_Server" "$build_dir/Tarn_Relay" "$work/bin/"
# Ports below the range outgoing connections take theirs from, so that no
# client socket opened meanwhile (a test run beside) takes one before the
# servers bind it.
mapfile -t ports < <("$bench" --free-ports 11)
server_port="${ports[0]}"
relay_port="${ports[1]}"
printf '[General]\nSERVER_PORT=%s\nFILE_PORT=%s\n' "$server_port" "$relay_port" >"$work/config/Tarnwick.conf"
# TARN_BENCH_AUDIT=off: the programs record no audit trail (the rows beside
# which the trail's cost is read); otherwise each keeps it in $work/data.
[ "${TARN_BENCH_AUDIT:-on}" = off ] && printf 'AUDIT_DATABASE=off\n' >>"$work/config/Tarnwick.conf"
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"

# The user of the login and abuse scenarios, in the copy's own Remote.db.
login_id="benchuser"
login_password="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
printf '%s\n' "$login_password" | "$work/bin/Tarn_Server" users add "$login_id" >/dev/null

# 2,000 idle connections (and the abuse scenario's 2,000-connection flood)
# need as many descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 8192 2>/dev/null || true

# Each runs in the copies' folder, where a profiler also leaves its files.
(cd "$work/bin" && exec "${wrap[@]}" ./Tarn_Server --headless >"$work/Tarn_Server.log" 2>&1) &
server_pid=$!
started+=("$server_pid")
(cd "$work/bin" && exec "${wrap[@]}" ./Tarn_Relay --headless >"$work/Tarn_Relay.log" 2>&1) &
relay_pid=$!
started+=("$relay_pid")
server_port="$(wait_for_service "$work/Tarn_Server.log" "$server_pid" "$server_port")"
relay_port="$(wait_for_service "$work/Tarn_Relay.log" "$relay_pid" "$relay_port")"
echo "bench: Tarn_Server pid $server_pid on 127.0.0.1:$server_port, Tarn_Relay pid $relay_pid on 127.0.0.1:$relay_port" >&2

# With --metrics, the same two programs once more, each with a settings file
# of its own (--config) that sets METRICS_ADDRESS; tarn_bench measures them
# beside the others and fetches their /metrics once a second.
metrics_args=()
metrics_pids=()
if [ "$metrics" = 1 ]; then
  m_server_port="${ports[2]}" m_relay_port="${ports[3]}" m_server_scrape="${ports[4]}" m_relay_scrape="${ports[5]}"
  printf '[General]\nSERVER_PORT=%s\nMETRICS_ADDRESS=127.0.0.1:%s\n' "$m_server_port" "$m_server_scrape" \
    >"$work/config/metrics-server.conf"
  printf '[General]\nFILE_PORT=%s\nMETRICS_ADDRESS=127.0.0.1:%s\n' "$m_relay_port" "$m_relay_scrape" \
    >"$work/config/metrics-relay.conf"
  start_headless "$work/bin" Tarn_Server "$work/config/metrics-server.conf" "$work/Tarn_Server-metrics.log"
  m_server_pid=$started_pid
  start_headless "$work/bin" Tarn_Relay "$work/config/metrics-relay.conf" "$work/Tarn_Relay-metrics.log"
  m_relay_pid=$started_pid
  m_server_port="$(wait_for_service "$work/Tarn_Server-metrics.log" "$m_server_pid" "$m_server_port")"
  m_relay_port="$(wait_for_service "$work/Tarn_Relay-metrics.log" "$m_relay_pid" "$m_relay_port")"
  for log in "$work/Tarn_Server-metrics.log" "$work/Tarn_Relay-metrics.log"; do
    grep -q '^metrics: http://' "$log" || { echo "bench: no metrics in $log:" >&2; sed 's/^/    /' "$log" >&2; }
  done
  echo "bench: with metrics: Tarn_Server pid $m_server_pid on 127.0.0.1:$m_server_port (/metrics on $m_server_scrape)," \
    "Tarn_Relay pid $m_relay_pid on 127.0.0.1:$m_relay_port (/metrics on $m_relay_scrape)" >&2
  metrics_args=(--metrics-server-port "$m_server_port" --metrics-server-pid "$m_server_pid"
    --metrics-relay-port "$m_relay_port" --metrics-relay-pid "$m_relay_pid"
    --scrape "$m_server_scrape,$m_relay_scrape")
  metrics_pids=("$m_server_pid" "$m_relay_pid")
fi

# A third Tarn_Server, with MAX_RECEIVER_LAG_SECONDS set, for the slow-viewer
# fan-out (slowfan): a receiver that lags is ended there instead of pacing
# the room.
lag_server_port="${ports[6]}"
printf '[General]\nSERVER_PORT=%s\nMAX_RECEIVER_LAG_SECONDS=5\n' "$lag_server_port" >"$work/config/lag-server.conf"
start_headless "$work/bin" Tarn_Server "$work/config/lag-server.conf" "$work/Tarn_Server-lag.log"
lag_server_pid=$started_pid
lag_server_port="$(wait_for_service "$work/Tarn_Server-lag.log" "$lag_server_pid" "$lag_server_port")"
echo "bench: with MAX_RECEIVER_LAG_SECONDS=5: Tarn_Server pid $lag_server_pid on 127.0.0.1:$lag_server_port" >&2
extra_args=(--lag-server-port "$lag_server_port" --lag-server-pid "$lag_server_pid")
extra_pids=("$lag_server_pid")

# With --baseline, the baseline's two programs from a folder of their own
# (their own Remote.db), with one settings file of their own (--config).
if [ -n "$baseline_ref" ]; then
  mkdir -p "$work/bin-baseline"
  cp "$baseline_dir/Tarn_Server" "$baseline_dir/Tarn_Relay" "$work/bin-baseline/"
  b_server_port="${ports[7]}" b_relay_port="${ports[8]}"
  printf '[General]\nSERVER_PORT=%s\nFILE_PORT=%s\n' "$b_server_port" "$b_relay_port" >"$work/config/baseline.conf"
  start_headless "$work/bin-baseline" Tarn_Server "$work/config/baseline.conf" "$work/Tarn_Server-baseline.log"
  b_server_pid=$started_pid
  start_headless "$work/bin-baseline" Tarn_Relay "$work/config/baseline.conf" "$work/Tarn_Relay-baseline.log"
  b_relay_pid=$started_pid
  b_server_port="$(wait_for_service "$work/Tarn_Server-baseline.log" "$b_server_pid" "$b_server_port")"
  b_relay_port="$(wait_for_service "$work/Tarn_Relay-baseline.log" "$b_relay_pid" "$b_relay_port")"
  echo "bench: baseline $baseline_name: Tarn_Server pid $b_server_pid on 127.0.0.1:$b_server_port," \
    "Tarn_Relay pid $b_relay_pid on 127.0.0.1:$b_relay_port" >&2
  extra_args+=(--baseline-name "$baseline_name" --baseline-server-port "$b_server_port"
    --baseline-server-pid "$b_server_pid" --baseline-relay-port "$b_relay_port" --baseline-relay-pid "$b_relay_pid")
  extra_pids+=("$b_server_pid" "$b_relay_pid")
fi

# With --console: the round trip and the fan-out against the main Tarn_Server
# (console off) and a second one with its console on and watched, taking
# turns; then the table of both and the pages' answer times.
if [ "$console" = 1 ]; then
  watch_script="$(pwd)/bench/console_watch.py"
  mkdir -p "$work/console" "$work/runs"
  c_server_port="${ports[9]}" c_console_port="${ports[10]}"
  console_password="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  echo "bench: filling the console's store with 300,000 users" >&2
  python3 "$watch_script" --fill-store "$work/console/Remote.db" 300000
  printf '[General]\nSERVER_PORT=%s\nDATABASE=%s\nCONSOLE_ADDRESS=127.0.0.1:%s\nCONSOLE_ACCOUNTS=%s\n' \
    "$c_server_port" "$work/console/Remote.db" "$c_console_port" "$work/console/Console.db" >"$work/config/console.conf"
  [ "${TARN_BENCH_AUDIT:-on}" = off ] && printf 'AUDIT_DATABASE=off\n' >>"$work/config/console.conf"
  printf '%s\n' "$console_password" |
    "$work/bin/Tarn_Server" console --config "$work/config/console.conf" add boss --role admin >/dev/null
  start_headless "$work/bin" Tarn_Server "$work/config/console.conf" "$work/Tarn_Server-console.log"
  c_server_pid=$started_pid
  c_server_port="$(wait_for_service "$work/Tarn_Server-console.log" "$c_server_pid" "$c_server_port")"
  grep -q "^console: http://127.0.0.1:$c_console_port/" "$work/Tarn_Server-console.log" ||
    { echo "bench: no console in its log:" >&2; sed 's/^/    /' "$work/Tarn_Server-console.log" >&2; exit 1; }
  echo "bench: console on: Tarn_Server pid $c_server_pid on 127.0.0.1:$c_server_port, console on $c_console_port" >&2
  # The idle members on both servers, held until the fifo's writer (this
  # script) closes it.
  mkfifo "$work/hold.in"
  python3 "$watch_script" --hold "$server_port,$c_server_port" --rooms 1-9,30-100 --members 25 \
    <"$work/hold.in" >"$work/hold.log" 2>&1 &
  hold_pid=$!
  started+=("$hold_pid")
  exec 9>"$work/hold.in"
  # Waits up to TENTHS tenths of a second for a line starting with WORD in
  # LOG while PID runs; else says WHAT did not happen, with the log, and exits.
  await_line() {
    local log="$1" word="$2" pid="$3" tenths="$4" what="$5"
    for _ in $(seq "$tenths"); do
      grep -q "^$word" "$log" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "^$word" "$log" || { echo "bench: $what:" >&2; cat "$log" >&2; exit 1; }
  }
  await_line "$work/hold.log" ready "$hold_pid" 1200 "the rooms did not fill"
  echo "bench: $(head -1 "$work/hold.log")" >&2
  # Three sides take turns: the server without a console (off), the one
  # with it and no page open (idle), and the same one with 10 pages
  # watching (on): on / idle is what watching costs one process.
  mkfifo "$work/watch.in"
  start_watching() {
    python3 "$watch_script" --watch "$c_console_port" --account "boss:$console_password" \
      <"$work/watch.in" >"$work/watch.log" 2>&1 &
    watch_pid=$!
    exec 8>"$work/watch.in"
    await_line "$work/watch.log" watching "$watch_pid" 300 "the pages did not start"
  }
  stop_watching() {
    exec 8>&-
    wait "$watch_pid" 2>/dev/null || true
    sed -n '2p' "$work/watch.log" >>"$work/watched.log"
  }
  echo "Each console page's answer time, 2,000 members live, 10 pages watching, 300,000 users:"
  start_watching
  python3 "$watch_script" --pages "$c_console_port" --account "boss:$console_password"
  stop_watching
  for round in $(seq "$console_rounds"); do
    for side in off idle on; do
      if [ "$side" = off ]; then port="$server_port" pid="$server_pid"; else port="$c_server_port" pid="$c_server_pid"; fi
      if [ "$side" = on ]; then start_watching; fi
      echo "bench: round $round of $console_rounds, console $side" >&2
      timeout --signal=TERM 1200 "$bench" --server-port "$port" --server-pid "$pid" --relay-port "$relay_port" \
        --relay-pid "$relay_pid" --socat "$socat_path" "${bench_args[@]}" --scenarios rtt,fanout \
        >"$work/runs/$side-$round.txt" 2>"$work/runs/$side-$round.log" ||
        { echo "bench: tarn_bench failed:" >&2; tail -20 "$work/runs/$side-$round.log" >&2; exit 1; }
      if [ "$side" = on ]; then stop_watching; fi
    done
  done
  exec 9>&-
  wait "$hold_pid" 2>/dev/null || true
  echo
  echo "Console off, on with no page, on with 10 pages watching: $console_rounds rounds each, taking turns:"
  python3 "$watch_script" --summary "$work/runs"
  sort "$work/watched.log" | sed -n '1p;$p' | sed 's/^/(least and most of the rounds) /'
  rm -rf "$build_dir/console-runs"
  mkdir -p "$build_dir/console-runs"
  cp "$work"/runs/* "$build_dir/console-runs/"
  echo "(each run's table: $build_dir/console-runs/)"
  echo
  echo "Command: scripts/bench.sh $command_line"
  exit 0
fi

status=0
timeout --signal=TERM 2400 "$bench" --server-port "$server_port" --server-pid "$server_pid" \
  --relay-port "$relay_port" --relay-pid "$relay_pid" --socat "$socat_path" \
  --login "$login_id,$login_password" "${metrics_args[@]}" "${extra_args[@]}" "${bench_args[@]}" || status=$?
echo
echo "Command: scripts/bench.sh $command_line"

# A clean stop: SIGTERM, as an operator would; callgrind writes its profile then.
for pid in "$server_pid" "$relay_pid" "${metrics_pids[@]}" "${extra_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "$server_pid" "$relay_pid" "${metrics_pids[@]}" "${extra_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
if [ ${#wrap[@]} -gt 0 ] && ls "$work"/bin/*.out.* >/dev/null 2>&1; then
  mkdir -p "$build_dir/profiles"
  cp "$work"/bin/*.out.* "$build_dir/profiles/" 2>/dev/null || true
fi
exit "$status"
