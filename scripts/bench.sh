#!/usr/bin/env bash
# Measures Tarn_Server and Tarn_Relay beside socat and a direct loopback
# connection, all in one run, and prints one table (see BENCHMARKS.md).
#   scripts/bench.sh                          every scenario, 5 to 8 minutes
#   scripts/bench.sh --quick                  smaller counts (for profiling)
#   scripts/bench.sh --scenarios file,rtt     some of file,rtt,fanout,scale,idle,login,abuse
#   scripts/bench.sh --scenarios abuse --hammer-seconds 20
#                                             the attacks alone, the password
#                                             hammer shortened from 120 s
#   scripts/bench.sh --metrics --scenarios file,rtt
#                                             also a second Tarn_Server and
#                                             Tarn_Relay with METRICS_ADDRESS
#                                             set, scraped once a second: the
#                                             file relay and round trip rows
#                                             "metrics on" beside the others
# Builds Release into build-bench/ (or $TARN_BENCH_BUILD_DIR), copies both
# programs into a temporary folder with settings of their own, starts them
# headless on free ports of 127.0.0.1, runs the load generator and stops
# everything it started. TARN_BENCH_WRAP="valgrind --tool=callgrind" (say)
# starts both servers under that command.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARN_BENCH_BUILD_DIR:-build-bench}"

# --metrics is the script's own; every other argument goes to tarn_bench.
metrics=0
bench_args=()
for arg in "$@"; do
  if [ "$arg" = "--metrics" ]; then metrics=1; else bench_args+=("$arg"); fi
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
cmake --build "$build_dir" -j "$(nproc)" --target Tarn_Server Tarn_Relay tarn_bench >"$build_dir/bench-build.log" 2>&1 ||
  { cat "$build_dir/bench-build.log" >&2; exit 1; }
bench="$build_dir/bench/tarn_bench"

work="$(mktemp -d -t tarn-bench.XXXXXX)"
started=()

# Stops what this script started, by process id, and removes the folder.
cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

mkdir -p "$work/bin" "$work/config"
cp "$build_dir/Tarn_Server" "$build_dir/Tarn_Relay" "$work/bin/"
mapfile -t ports < <("$bench" --free-ports 6)
server_port="${ports[0]}"
relay_port="${ports[1]}"
printf '[General]\nSERVER_PORT=%s\nFILE_PORT=%s\n' "$server_port" "$relay_port" >"$work/config/Tarnwick.conf"
export XDG_CONFIG_HOME="$work/config"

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
  (cd "$work/bin" && exec "${wrap[@]}" ./Tarn_Server --headless --config "$work/config/metrics-server.conf" \
    >"$work/Tarn_Server-metrics.log" 2>&1) &
  m_server_pid=$!
  started+=("$m_server_pid")
  (cd "$work/bin" && exec "${wrap[@]}" ./Tarn_Relay --headless --config "$work/config/metrics-relay.conf" \
    >"$work/Tarn_Relay-metrics.log" 2>&1) &
  m_relay_pid=$!
  started+=("$m_relay_pid")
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

status=0
timeout --signal=TERM 2400 "$bench" --server-port "$server_port" --server-pid "$server_pid" \
  --relay-port "$relay_port" --relay-pid "$relay_pid" --socat "$socat_path" \
  --login "$login_id,$login_password" "${metrics_args[@]}" "${bench_args[@]}" || status=$?
echo
echo "Command: scripts/bench.sh $*"

# A clean stop: SIGTERM, as an operator would; callgrind writes its profile then.
for pid in "$server_pid" "$relay_pid" "${metrics_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "$server_pid" "$relay_pid" "${metrics_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
if [ ${#wrap[@]} -gt 0 ] && ls "$work"/bin/*.out.* >/dev/null 2>&1; then
  mkdir -p "$build_dir/profiles"
  cp "$work"/bin/*.out.* "$build_dir/profiles/" 2>/dev/null || true
fi
exit "$status"
