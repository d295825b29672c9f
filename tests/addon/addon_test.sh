#!/bin/bash
# The add-on as the Supervisor builds and runs it: its image built by podman from the add-on's folder
# for one architecture, on a Debian bookworm made here by debootstrap, from a tarball of this checkout;
# then run in a network namespace of its own with /data/options.json, a Supervisor stand-in that
# gives it a login and a Mosquitto that refuses anyone without it. Exit status 77: skipped.
#
#   addon_test.sh SOURCE_DIR amd64|aarch64
set -euo pipefail

# The run itself, in the network namespace that the test made (the last lines of this file).
if [ "${1-}" = --inside ]; then
    inside=yes
    image=$2 debian_arch=$3 work=$4 here=$5
else
    inside=no
    source_dir=$(cd "$1" && pwd)
    arch=$2
    here=$(cd "$(dirname "$0")" && pwd)
fi

podman_run=(podman --runtime runc)
# The sandbox's hard limits are below podman's defaults.
limits=(--ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if [ $inside = no ]; then
    case $arch in
    amd64) debian_arch=amd64 ;;
    aarch64) debian_arch=arm64 ;;
    *) fail "no such architecture of the add-on: $arch" ;;
    esac
    [ "$(id -u)" -eq 0 ] || skip "the test runs podman, debootstrap and unshare as root"
    for tool in podman runc debootstrap apparmor_parser mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd openssl python3 jq \
        unshare nsenter ip chrt flock git; do
        command -v $tool >/dev/null || skip "no $tool: tools/install-deps addon installs what this test needs"
    done
    [ -e /usr/libexec/podman/catatonit ] || skip "no catatonit for podman --init: tools/install-deps addon installs it"
    if [ "$arch" != "$(uname -m | sed 's/x86_64/amd64/')" ]; then
        grep -qs '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-"$arch" ||
            skip "the kernel does not run $arch programs in containers: tools/install-deps arm registers qemu-user"
    fi
    git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || skip "$source_dir is not a git checkout, whose tarball the image is built from"

    # The AppArmor profile as the Supervisor loads it, parsed only: this kernel may have no AppArmor.
    addon=$source_dir/kelvane-mqtt
    said=$(apparmor_parser --skip-kernel-load --skip-cache "$addon/apparmor.txt" 2>&1) ||
        fail "apparmor.txt does not parse: $said"
    echo "apparmor.txt parses"

    # Debian bookworm for the architecture, made once and kept for later runs.
    cache=/var/cache/kelvane-addon
    base=localhost/kelvane-addon-base:bookworm-$debian_arch
    mkdir -p $cache
    exec 9>$cache/lock
    flock 9
    if ! podman image exists $base; then
        if [ ! -e $cache/bookworm-$debian_arch/.complete ]; then
            echo "debootstrap: Debian bookworm for $debian_arch in $cache/bookworm-$debian_arch"
            rm -rf $cache/bookworm-$debian_arch
            debootstrap --arch=$debian_arch --variant=minbase bookworm $cache/bookworm-$debian_arch \
                http://deb.debian.org/debian >$cache/debootstrap-$debian_arch.log 2>&1 ||
                fail "debootstrap failed: $(tail -n 3 $cache/debootstrap-$debian_arch.log)"
            touch $cache/bookworm-$debian_arch/.complete
        fi
        tar -C $cache/bookworm-$debian_arch --exclude=./.complete -c . |
            podman import --quiet --arch $debian_arch - $base >/dev/null
    fi
    flock -u 9
    if ! said=$("${podman_run[@]}" run --rm --network none "${limits[@]}" $base true 2>&1); then
        skip "this machine cannot run containers: $said"
    fi

    work=$(mktemp -d /tmp/kelvane-addon-test.XXXXXX)
    image=localhost/kelvane-addon-test:$arch-$$
    files_server=
    # shellcheck disable=SC2317 # run by the trap
    cleanup() {
        [ -z "$files_server" ] || kill "$files_server" 2>/dev/null || true
        podman rmi -f "$image" >/dev/null 2>&1 || true
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'exit 1' TERM INT

    # The source at the add-on's version: the checkout's tracked files as they are now.
    version=$(sed -n 's/^version: "\(.*\)"$/\1/p' "$addon/config.yaml")
    [ -n "$version" ] || fail "no version in $addon/config.yaml"
    mkdir "$work/files"
    tree=$(git -C "$source_dir" stash create)
    git -C "$source_dir" archive --prefix="kelvane-$version/" -o "$work/files/kelvane-$version.tar.gz" "${tree:-HEAD}"
    python3 "$here/stand_in.py" --port-file "$work/files.port" files "$work/files" 2>"$work/files.log" &
    files_server=$!
    until [ -s "$work/files.port" ]; do
        kill -0 $files_server 2>/dev/null || fail "the files server did not start: $(cat "$work/files.log")"
        sleep 0.1
    done

    # As the Supervisor builds it: the add-on's folder as the context, its architecture and version; the
    # base and the source are those made here. The build uses the host's network for 127.0.0.1.
    echo "Building the $arch image of the add-on $version"
    started=$(date +%s)
    if ! "${podman_run[@]}" build --layers=false --network host "${limits[@]}" --platform linux/$debian_arch \
        --build-arg BUILD_FROM=$base --build-arg BUILD_ARCH="$arch" --build-arg BUILD_VERSION="$version" \
        --build-arg KELVANE_SOURCE="http://127.0.0.1:$(cat "$work/files.port")/kelvane-$version.tar.gz" \
        -t "$image" "$addon" >"$work/build.log" 2>&1; then
        tail -n 30 "$work/build.log" >&2
        fail "the image did not build"
    fi
    echo "Built the $arch image in $(($(date +%s) - started)) s"
    kill $files_server
    files_server=

    unshare --net -- bash "$0" --inside "$image" "$debian_arch" "$work" "$here"
    exit
fi

# Here in the namespace: the loopback interface alone, on which nothing else listens.
ip link set lo up
token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$token" >"$work/token"
printf 'SUPERVISOR_TOKEN=%s\n' "$token" >"$work/env"
mkdir "$work/data"

servers=()
containers=()
# shellcheck disable=SC2317 # run by the trap
finish() {
    for container in "${containers[@]}"; do podman rm -f "$container" >/dev/null 2>&1 || true; done
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap finish EXIT
trap 'exit 1' TERM INT

# Waits until file holds a line that matches pattern (grep -E), while the process pid lives.
wait_for() {
    local file=$1 pattern=$2 pid=$3
    until grep -qE -- "$pattern" "$file" 2>/dev/null; do
        kill -0 "$pid" 2>/dev/null || fail "gone before $file said '$pattern': $(tail -n 20 "$file" 2>/dev/null)"
        sleep 0.1
    done
}

# Waits for the bridge's first try to reach the broker, which must have connected to url.
connected() {
    local log=$1 url=$2 pid=$3
    wait_for "$log" '^kelvane-mqtt: (connected to|cannot connect to) ' "$pid"
    grep -qFx "kelvane-mqtt: connected to $url" "$log" ||
        fail "the bridge did not connect to $url: $(grep -E '^kelvane-mqtt: (connected|cannot connect)' "$log")"
}

# Mosquitto that takes the Supervisor's login and no one else, also over TLS with a certificate for
# core-mosquitto, the host that the Supervisor names for the Mosquitto add-on, signed by a CA of the
# test's own.
printf 'addon:%s\n' "$password" >"$work/passwords"
mosquitto_passwd -U "$work/passwords"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kelvane-addon-test-ca \
    -keyout "$work/ca.key" -out "$work/data/broker-ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=core-mosquitto -keyout "$work/broker.key" -out "$work/broker.csr" 2>/dev/null
printf 'subjectAltName=DNS:core-mosquitto\n' >"$work/broker.ext"
openssl x509 -req -in "$work/broker.csr" -CA "$work/data/broker-ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/broker.ext" -out "$work/broker.crt" 2>/dev/null
# It stays root to read the test's folder, which is the test's alone.
cat >"$work/mosquitto.conf" <<EOF
user root
allow_anonymous false
listener 1883 127.0.0.1
listener 8883 127.0.0.1
cafile $work/data/broker-ca.crt
certfile $work/broker.crt
keyfile $work/broker.key
password_file $work/passwords
persistence false
log_dest stderr
log_type all
EOF
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
servers+=($!)
wait_for "$work/mosquitto.log" 'mosquitto version .* running' "${servers[-1]}"
refused=$(mosquitto_pub -h 127.0.0.1 -t kelvane/probe -m x 2>&1) && fail "the broker let a client in without the login"
echo "The broker refuses a client without the login: $(head -n 1 <<<"$refused")"

# Everything the bridge says, from its first word: a client with the login.
login=(-h 127.0.0.1 -u addon -P "$password")
mosquitto_sub "${login[@]}" -v -t 'kelvane/#' -t 'homeassistant/#' >"$work/heard" &
servers+=($!)
wait_for "$work/mosquitto.log" 'New client connected .* u.addon' "${servers[-1]}"

# The Supervisor's answer, with the port as an integer, as the Supervisor gives it.
supervisor() {
    local status=$1 answer=$2
    [ ${#servers[@]} -lt 3 ] || { kill "${servers[2]}"; wait "${servers[2]}" 2>/dev/null || true; unset 'servers[2]'; }
    printf '%s\n' "$answer" >"$work/answer.json"
    rm -f "$work/supervisor.port"
    python3 "$here/stand_in.py" --port 80 --port-file "$work/supervisor.port" supervisor \
        --token-file "$work/token" --answer "$work/answer.json" --status "$status" 2>>"$work/supervisor.log" &
    servers[2]=$!
    wait_for "$work/supervisor.port" . "${servers[2]}"
}
broker_answer=$(jq -cn --arg p "$password" \
    '{result: "ok", data: {addon: "core_mosquitto", host: "127.0.0.1", port: 1883, ssl: false,
      protocol: "3.1.1", username: "addon", password: $p}}')

# The add-on as the Supervisor starts it: its options in /data, its token, supervisor a name for the
# stand-in, an init in front of it, and for realtime: true SYS_NICE and, where cgroup v1 keeps a
# real-time budget for each group, a share of it (podman's parent group has none until the test gives
# it one).
run_options=("${podman_run[@]}" run --platform "linux/$debian_arch" --init --network host --add-host supervisor:127.0.0.1 "${limits[@]}"
    --cap-add SYS_NICE -v "$work/data:/data" --env-file "$work/env")
rt_budget=/sys/fs/cgroup/cpu/libpod_parent/cpu.rt_runtime_us
if [ -w $rt_budget ]; then
    [ "$(cat $rt_budget)" -ge 950000 ] || echo 950000 >$rt_budget
    run_options+=(--cpu-rt-runtime=950000)
fi

# Starts that end at once with exit status 1: the Supervisor's status and answer, the options, and
# what the log says.
no_broker='{"result":"error","message":"Service not enabled","data":{}}'
names='["lamps a1,a2 b3","hall c4"]'
while IFS='|' read -r what status answer options said; do
    supervisor "$status" "${answer/BROKER/$broker_answer}"
    printf '%s\n' "$options" >"$work/data/options.json"
    if log=$("${run_options[@]}" --rm "$image" 2>&1); then
        fail "$what: the add-on ran and ended with status 0: $log"
    else
        status=$?
    fi
    [ $status -eq 1 ] || fail "$what: the add-on ended with status $status, not 1: $log"
    grep -qF -- "$said" <<<"$log" || fail "$what: the log does not say '$said': $log"
    echo "$what: status 1, and the log says: $(grep -F -- "$said" <<<"$log")"
done <<EOF
no broker|400|$no_broker|{"device":"sim","house_def":$names,"mqtt":{}}|install and start the Mosquitto broker add-on
a device that is not a path|200|BROKER|{"device":"ttyUSB0","house_def":$names,"mqtt":{}}|kelvane-mqtt: -d must be
a device that is no transmitter|200|BROKER|{"device":"/dev/null","house_def":$names,"mqtt":{}}|kelvane-mqtt: /dev/null: not a serial device
a name that is a unit's address|200|BROKER|{"device":"sim","house_def":["lamps a1,a2 b3","a1 c4"],"mqtt":{}}|kelvane-mqtt: /run/kelvane/house.def
no device|200|BROKER|{"device":"","house_def":$names,"mqtt":{}}|the option device is empty
EOF

# The add-on that runs: online, its names discovered, a light switched.
supervisor 200 "$broker_answer"
printf '{"device":"sim","house_def":%s,"mqtt":{}}\n' "$names" >"$work/data/options.json"
addon_container=kelvane-addon-test-$$
containers+=("$addon_container")
"${run_options[@]}" -d --name $addon_container "$image" >/dev/null
podman logs -f $addon_container >"$work/log" 2>&1 &
log_reader=$!
connected "$work/log" mqtt://127.0.0.1:1883 $log_reader
wait_for "$work/heard" '^kelvane/bridge/state online$' "${servers[1]}"
echo "online"
for name in lamps hall; do
    config=$(sed -n "s|^homeassistant/light/kelvane/$name/config ||p" "$work/heard" | tail -n 1)
    jq -e --arg n $name '.command_topic == "kelvane/\($n)/set" and .state_topic == "kelvane/\($n)"' \
        <<<"$config" >/dev/null || fail "no discovery of the light $name: '$config'"
    echo "discovered: light $name, $(jq -c '{name, unique_id, command_topic, state_topic}' <<<"$config")"
done

if [ -w $rt_budget ]; then
    # Under qemu-user the interpreter comes first in the arguments.
    bridge=$(podman top $addon_container hpid args |
        awk '{ for (i = 2; i <= NF; i++) if ($i == "/usr/bin/kelvane-mqtt") { print $1; exit } }')
    policy=$(chrt -p "$bridge" | sed -n 's/.*scheduling policy: //p')
    case $policy in
    SCHED_FIFO* | SCHED_RR*) ;;
    *) fail "the bridge runs under $policy, not real-time" ;;
    esac
    echo "the bridge runs real-time: $(chrt -p "$bridge" | tr '\n' ' ')"
else
    echo "no cgroup v1 real-time budget for podman's containers here: the bridge's policy is not checked"
fi

# The password is in no process's arguments or environment, and in no file, while it runs.
for host_pid in $(podman top $addon_container hpid | tail -n +2); do
    for what in cmdline environ; do
        ! grep -qaF -- "$password" /proc/"$host_pid"/$what ||
            fail "the password is in the $what of $(tr '\0' ' ' </proc/"$host_pid"/cmdline)"
    done
done
pid=$(podman inspect --format '{{.State.Pid}}' $addon_container)
files=$(nsenter -t "$pid" -m -- grep -rlsF -D skip --exclude-dir=proc --exclude-dir=sys -e "$password" / || true)
[ -z "$files" ] || fail "the password is in the container's files: $files"
echo "the password is in no argument, environment or file of the add-on's processes"

mosquitto_pub "${login[@]}" -q 1 -t kelvane/lamps/set -m ON
for state in lamps a1 a2 b3; do
    wait_for "$work/heard" "^kelvane/$state ON$" "${servers[1]}"
done
wait_for "$work/log" 'lamps on: sent A1 ON A2 ON B3 ON' $log_reader
echo "lamps switched on: $(grep -F 'lamps on:' "$work/log"), the states of lamps, a1, a2, b3 ON"

# Stopped as the Supervisor stops it, SIGTERM and a kill after the add-on's timeout (10 s), while
# commands wait: 20 of them, each a word of two frames, which the bridge has taken (the broker has
# its acknowledgements) before the stop.
acked() {
    grep -c 'Received PUBACK from kelvane-mqtt-kelvane' "$work/mosquitto.log" || true
}
before=$(acked)
printf 'a1 off\n%.0s' {1..20} | mosquitto_pub "${login[@]}" -q 1 -t kelvane/bridge/send -l
until [ "$(acked)" -ge $((before + 20)) ]; do
    kill -0 "${servers[0]}" || fail "the broker is gone"
    sleep 0.1
done
podman stop --time 10 $addon_container >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' $addon_container)
[ "$status" = 0 ] || fail "podman stop: the add-on ended with status $status: $(tail -n 20 "$work/log")"
wait $log_reader || true
retained=$(mosquitto_sub "${login[@]}" -t kelvane/bridge/state -C 1 -W 30)
[ "$retained" = offline ] || fail "the retained state after the stop is '$retained', not offline"
# The broker hands the listener what the bridge said before it ended ahead of what comes after.
mosquitto_pub "${login[@]}" -q 1 -t kelvane/test/stopped -m stopped
wait_for "$work/heard" '^kelvane/test/stopped stopped$' "${servers[1]}"
answers=$(sed -n 's|^kelvane/bridge/response ||p' "$work/heard" | jq -s '[.[] | select(.payload == "a1 off")]')
sent=$(jq '[.[] | select(.error == null and (.words | length) == 1)] | length' <<<"$answers")
ending=$(jq '[.[] | select(.error == "not sent: the bridge is ending")] | length' <<<"$answers")
if [ "$(jq length <<<"$answers")" != 20 ] || [ $((sent + ending)) != 20 ]; then
    fail "the 20 commands that waited got these answers: $answers"
fi
echo "podman stop: status 0, the retained state offline, and the 20 commands answered: $sent sent, $ending not sent: the bridge is ending"

# Where the Supervisor says ssl: TLS to the host it names, the CA from the option mqtt.ca_file.
supervisor 200 "$(jq -c '.data += {host: "core-mosquitto", port: 8883, ssl: true}' <<<"$broker_answer")"
printf '{"device":"sim","house_def":%s,"mqtt":{"ca_file":"/data/broker-ca.crt"}}\n' "$names" >"$work/data/options.json"
tls_container=kelvane-addon-test-tls-$$
containers+=("$tls_container")
"${run_options[@]}" -d --add-host core-mosquitto:127.0.0.1 --name $tls_container "$image" >/dev/null
podman logs -f $tls_container >"$work/tls.log" 2>&1 &
log_reader=$!
connected "$work/tls.log" mqtts://core-mosquitto:8883 $log_reader
podman stop --time 10 $tls_container >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' $tls_container)
[ "$status" = 0 ] || fail "podman stop over TLS: the add-on ended with status $status: $(tail -n 20 "$work/tls.log")"
wait $log_reader || true
echo "ssl: $(grep -F 'connected to' "$work/tls.log"), then status 0 after podman stop"
cat "$work/tls.log" >>"$work/log"

! grep -qF -- "$password" "$work/log" || fail "the password is in the log"
! grep -qF -- "$token" "$work/log" || fail "the Supervisor's token is in the log"
! grep -qE '^<[0-7]>' "$work/log" || fail "the log has journal priorities, not plain lines: $(grep -E '^<[0-7]>' "$work/log")"
echo "the log is plain lines, and holds neither the password nor the token:"
sed 's/^/    /' "$work/log"
