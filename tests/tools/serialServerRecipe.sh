#!/usr/bin/env bash
# The README's serial-server recipe, run as written against dtu-sim: a socat
# TCP listener stands in for the RS-485-to-Ethernet server (RTU frames
# carried raw over TCP), and the recipe's socat gives dtuctl a
# pseudo-terminal linked to that server's port.
#   serialServerRecipe.sh DTUCTL DTU_SIM SOCAT
set -euo pipefail
dtuctl=$1 dtu_sim=$2 socat=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/serial-server.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "serialServerRecipe: $*" >&2; exit 1; }

# Bounded waits: up to 10 s, in steps of 50 ms.
wait_for() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}
listening_on() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qi "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp
}

"$dtu_sim" --link "$scratch/dtu-line" --time 12:00 >"$scratch/sim.out" 2>"$scratch/sim.err" &
pids+=($!)
wait_for test -e "$scratch/dtu-line" || fail "dtu-sim made no link: $(cat "$scratch/sim.err")"

# The serial server, on a free port: a port that another program took in
# the meantime makes socat end, and the next one is tried.
port=
for try in $(seq 20); do
  candidate=$((20000 + (RANDOM * 7 + try) % 40000))
  listening_on "$candidate" && continue
  "$socat" "tcp-listen:$candidate,bind=127.0.0.1,reuseaddr" "file:$scratch/dtu-line,raw,echo=0" \
    2>>"$scratch/server.err" &
  server=$!
  if wait_for listening_on "$candidate" && kill -0 "$server" 2>/dev/null; then
    pids+=("$server")
    port=$candidate
    break
  fi
  kill "$server" 2>/dev/null || true
done
[ -n "$port" ] || fail "no serial server could listen: $(cat "$scratch/server.err")"

# The recipe.
"$socat" "pty,link=$scratch/dtu,raw,echo=0" "tcp:127.0.0.1:$port" 2>"$scratch/recipe.err" &
pids+=($!)
wait_for test -e "$scratch/dtu" || fail "the recipe made no pseudo-terminal: $(cat "$scratch/recipe.err")"

out=$("$dtuctl" --device "$scratch/dtu" --timeout 1 list --today 2>"$scratch/err") ||
  fail "list through the serial server failed: $(cat "$scratch/err")"
grep -q "Microinverter: 116190000001" <<<"$out" || fail "the plant is not listed: $out"
grep -q "TodayProduction: [1-9][0-9]*Wh" <<<"$out" || fail "no production at noon: $out"

"$dtuctl" --device "$scratch/dtu" --timeout 1 limit 50 --serial 116190000001 2>"$scratch/err" ||
  fail "the limit through the serial server failed: $(cat "$scratch/err")"
out=$("$dtuctl" --device "$scratch/dtu" --timeout 1 list --serial 116190000001 2>"$scratch/err") ||
  fail "the second list failed: $(cat "$scratch/err")"
grep -q "LimitActivePower: 50%" <<<"$out" || fail "the limit does not show: $out"
echo "serialServerRecipe: dtuctl reached dtu-sim through socat on port $port"
