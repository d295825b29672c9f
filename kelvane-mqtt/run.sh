#!/bin/bash
# The add-on's start: its options and the Supervisor's MQTT broker made into the bridge's settings,
# then the bridge in this process's place, so that the Supervisor's SIGTERM reaches it.
#
# The password goes to the bridge through a pipe that holds nothing else (a bash here-string), named
# by KELVANE_MQTT_PASSWORD_FILE as /dev/fd/3: never in an argument, an exported variable or a file.
# The Supervisor's token reaches curl on its standard input, never as an argument.
set -euo pipefail

options=${KELVANE_ADDON_OPTIONS:-/data/options.json}
house_def=/run/kelvane/house.def

fail() {
    echo "kelvane add-on: $*" >&2
    exit 1
}

[ -r "$options" ] || fail "cannot read the add-on's options in $options"
jq -e 'type == "object"' "$options" >/dev/null || fail "$options is not a JSON object"

# The value of an option (a path such as .mqtt.user), or nothing where it is not set.
option() {
    jq -r "$1 // empty" "$options"
}

device=$(option .device)
[ -n "$device" ] || fail "the option device is empty: name the transmitter's serial device in the" \
    "Configuration tab (best a /dev/serial/by-id/... path), or sim for the simulated transmitter"
args=(--device "$device" --file "$house_def")

# Each line of the option house_def is a line of house.def, as the bridge reads it; its errors name
# the line, which is the option's line of the same number.
mkdir -p "${house_def%/*}"
jq -r '(.house_def // [])[]' "$options" >"$house_def"

topic=$(option .topic)
[ -z "$topic" ] || args+=(--topic "$topic")
discovery=$(option .discovery)
[ -z "$discovery" ] || args+=(--discovery "$discovery")
expire=$(option .expire)
[ -z "$expire" ] || args+=(--expire "$expire")

# The broker: the option mqtt.server where it is set, with the login of mqtt.user and mqtt.password;
# else the one that the Supervisor gives, with its login, over TLS where it says ssl.
server=$(option .mqtt.server)
if [ -n "$server" ]; then
    broker=$server
    user=$(option .mqtt.user)
    password=$(option .mqtt.password)
    echo "kelvane add-on: the broker of the option mqtt.server, $broker" >&2
else
    [ -n "${SUPERVISOR_TOKEN-}" ] || fail "no SUPERVISOR_TOKEN: the Supervisor gives the add-on its broker" \
        "(services: mqtt), or the option mqtt.server names one"
    answer=$(printf 'header = "Authorization: Bearer %s"\n' "$SUPERVISOR_TOKEN" |
        curl -sS --max-time 30 -K - http://supervisor/services/mqtt) ||
        fail "cannot ask the Supervisor for the MQTT broker at http://supervisor/services/mqtt"
    if ! jq -e '.result == "ok" and (.data.host | type == "string")' <<<"$answer" >/dev/null 2>&1; then
        said=$(jq -r '.message // empty' <<<"$answer" 2>/dev/null || true)
        fail "the Supervisor has no MQTT broker for the add-on${said:+ ($said)}: install and start" \
            "the Mosquitto broker add-on (Settings, Add-ons, Add-on Store, Mosquitto broker), or name" \
            "a broker in the option mqtt.server"
    fi
    host=$(jq -r .data.host <<<"$answer")
    port=$(jq -r '.data.port // 1883 | tostring' <<<"$answer")
    scheme=mqtt
    [ "$(jq -r '.data.ssl // false' <<<"$answer")" != true ] || scheme=mqtts
    broker=$scheme://$host:$port
    user=$(jq -r '.data.username // empty' <<<"$answer")
    password=$(jq -r '.data.password // empty' <<<"$answer")
    unset answer
    echo "kelvane add-on: the Supervisor's broker, $broker${user:+, as $user}" >&2
fi
args+=(--broker "$broker")
if [ -n "$user" ]; then
    export KELVANE_MQTT_USER=$user
fi
if [ -n "$password" ]; then
    exec 3<<<"$password"
    export KELVANE_MQTT_PASSWORD_FILE=/dev/fd/3
fi
unset password
ca_file=$(option .mqtt.ca_file)
if [ -n "$ca_file" ]; then
    export KELVANE_MQTT_CA_FILE=$ca_file
fi

unset SUPERVISOR_TOKEN
exec /usr/bin/kelvane-mqtt "${args[@]}" 1
