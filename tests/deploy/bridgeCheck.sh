#!/usr/bin/env bash
# Several sites on one central broker: two site brokers, each bridged to the
# central one with `connection`, `address` and `topic dtu/# out`, each with
# its plant published under its own id. At the central broker, both plants
# arrive, each site's retained state equal to what its own broker holds, a
# command sent to the central broker reaches its site's dtud through
# `topic ... in` and its result comes back, and a site whose service dies
# turns offline there too (its last will crosses the bridge).
#   bridgeCheck.sh DTUD DTU_SIM
set -euo pipefail
dtud=$1 dtu_sim=$2

scratch=$(mktemp -d)
processes=()
cleanup() {
  local index
  for ((index = ${#processes[@]} - 1; index >= 0; index--)); do
    kill "${processes[index]}" 2>/dev/null || true
    wait "${processes[index]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "bridgeCheck: $*" >&2; exit 1; }
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || fail "mosquitto is missing: apt-get install mosquitto"

# start_broker NAME [CONFIG LINES...]: a broker on a free loopback port, whose
# port is then in port_NAME. mosquitto says "running" once it listens and
# exits at once when the port is taken; then another port is tried.
start_broker() {
  local name=$1 port pid
  shift
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    { printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port"
      printf '%s\n' "$@"; } >"$scratch/$name.conf"
    "$mosquitto" -c "$scratch/$name.conf" >"$scratch/$name.log" 2>&1 &
    pid=$!
    processes+=("$pid")
    for _ in $(seq 200); do
      if grep -q " running$" "$scratch/$name.log"; then
        printf -v "port_$name" %s "$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  fail "the broker $name did not start: $(tail -n 1 "$scratch/$name.log")"
}

# retained PORT TOPIC: every retained message under TOPIC, as "topic value"
# lines in order. The broker hands them over at once on subscribing; the
# status topic, retained by dtud and sorted last here, ends the wait early.
retained() {
  mosquitto_sub -h 127.0.0.1 -p "$1" -v -t "$2" -W 1 --retained-only 2>/dev/null | sort || true
}

# wait_for PORT TOPIC VALUE: until TOPIC holds VALUE at the broker, 20 s at most.
wait_for() {
  local value
  for _ in $(seq 40); do
    value=$(mosquitto_sub -h 127.0.0.1 -p "$1" -t "$2" -C 1 -W 1 2>/dev/null || true)
    [ "$value" = "$3" ] && return 0
    sleep 0.2
  done
  fail "$2 is '${value:-nothing}' at port $1, not '$3'"
}

start_broker central
for site in north south; do
  central=$port_central
  start_broker "$site" "connection $site-bridge" "address 127.0.0.1:$central" \
    "remote_clientid $site-bridge" "topic dtu/# out 1" "topic homeassistant/# out 1" \
    "topic dtu/$site/+/cmd/+ in 1"
  # The bridge announces itself on the central broker once connected.
  wait_for "$central" "\$SYS/broker/connection/$site-bridge/state" 1
done

# Each site's plant, published by dtud from a simulated DTU of its own, with
# serial numbers of its own.
printf '{"microinverters": [%s, %s, %s]}\n' \
  '{"serialNumber": "116190000011", "ports": 4, "series": "HM", "ratedPowerPerPort": 375}' \
  '{"serialNumber": "116190000012", "ports": 2, "series": "HM", "ratedPowerPerPort": 375}' \
  '{"serialNumber": "106190000013", "ports": 1, "series": "MI", "ratedPowerPerPort": 300}' \
  >"$scratch/south.plant"
declare -A service
start_site() {
  local site=$1 port=$2 device
  local plant=()
  [ -f "$scratch/$site.plant" ] && plant=(--plant "$scratch/$site.plant")
  "$dtu_sim" --time 12:00 "${plant[@]}" >"$scratch/$site.device" 2>"$scratch/$site.sim.err" &
  processes+=("$!")
  for _ in $(seq 100); do [ -s "$scratch/$site.device" ] && break; sleep 0.05; done
  device=$(head -n 1 "$scratch/$site.device")
  [ -n "$device" ] || fail "dtu-sim for $site did not start: $(cat "$scratch/$site.sim.err")"
  # One refresh, then none for a while: the values hold still while both
  # brokers are read.
  XDG_CACHE_HOME=$scratch/$site.cache "$dtud" --id "$site" --device "$device" --interval 60 --mqtt-host 127.0.0.1 \
    --mqtt-port "$port" >"$scratch/$site.dtud.out" 2>"$scratch/$site.dtud.err" &
  service[$site]=$!
  processes+=("$!")
}
start_site north "$port_north"
start_site south "$port_south"
for site in north south; do
  port_var=port_$site
  wait_for "${!port_var}" "dtu/$site/link" up
  wait_for "$port_central" "dtu/$site/link" up
done

# The central broker holds each site's plant as the site's broker does: the
# same topics, and the same values once a refresh has crossed the bridge.
for site in north south; do
  port_var=port_$site
  for _ in $(seq 20); do
    retained "${!port_var}" "dtu/$site/#" >"$scratch/$site.at-site"
    retained "$port_central" "dtu/$site/#" >"$scratch/$site.at-central"
    cmp -s "$scratch/$site.at-site" "$scratch/$site.at-central" && break
    sleep 0.5
  done
  diff "$scratch/$site.at-site" "$scratch/$site.at-central" >"$scratch/$site.diff" \
    || fail "$site's plant at the central broker differs from its own broker's: $(head -n 20 "$scratch/$site.diff")"
  grep -Eq "^dtu/$site/plant/power [0-9]+(\.[0-9]+)?$" "$scratch/$site.at-central" \
    || fail "no plant power for $site at the central broker: $(cat "$scratch/$site.at-central")"
  [ "$(grep -Ec "^dtu/$site/[0-9]+/state \{" "$scratch/$site.at-central")" -eq 3 ] \
    || fail "$site's three microinverters are not all at the central broker: $(cat "$scratch/$site.at-central")"
  configs=$(retained "$port_central" "homeassistant/#" | grep -c "\"dtu/$site/" || true)
  [ "$configs" -gt 0 ] || fail "no discovery config of $site reached the central broker"
done
# The ids keep the sites apart.
! grep -q "dtu/south/" "$scratch/north.at-central" || fail "south's topics under north's id"

# A command from the centre: the result topic is subscribed to together
# with the retained status, whose arrival tells that the subscription stands.
command=dtu/south/116190000011/cmd/limit
mosquitto_sub -h 127.0.0.1 -p "$port_central" -t dtu/south/status -t "$command/result" -C 2 -W 20 \
  >"$scratch/result" 2>/dev/null &
processes+=("$!")
for _ in $(seq 200); do [ -s "$scratch/result" ] && break; sleep 0.05; done
mosquitto_pub -h 127.0.0.1 -p "$port_central" -q 1 -t "$command" -m 40
wait "${processes[-1]}" || true
result=$(sed -n 2p "$scratch/result")
[[ "$result" == *'"ok"'* ]] || fail "a command sent to the central broker got '${result:-no result}'"

# A site whose service is killed turns offline at the central broker; the
# other stays online.
kill -KILL "${service[north]}"
wait "${service[north]}" 2>/dev/null || true
wait_for "$port_central" dtu/north/status offline
wait_for "$port_central" dtu/south/status online
