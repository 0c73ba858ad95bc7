#!/usr/bin/env bash
# The Debian packages under a real systemd: /lib/systemd/systemd booted as PID 1 of
# its own PID, mount, UTS, IPC and network namespaces, the packages installed inside,
# the server driven with systemctl through nsenter: start, readiness, a ping, a reload
# adding a user while another user's transfer runs (it arrives intact, the new user is
# served), stop, and poweroff.
#
# Nothing on the machine changes: inside the mount namespace /tmp, /var/tmp and /run
# are private tmpfs mounts (the first one before anything else: at boot
# systemd-tmpfiles empties /tmp), and /etc, /usr and /var are overlays whose upper
# layers live on another tmpfs, so dpkg and systemd write only there. Units that would
# reach the kernel's shared state (sysctl, binfmt, modules, device nodes) are masked.
# Every process of the test lives in the PID namespace, which ends with its PID 1.
#
# Usage: systemd_test.sh SOURCE_DIR WORK_PARENT
# Exit status: 0 passed, 1 failed, 77 skipped (the line "SKIP: why" says why).
set -uo pipefail

readonly kSkip=77
readonly kBootSeconds=60
readonly kStepSeconds=60
readonly kWholeSeconds=900
readonly kTransferBytes=$((64 << 20))

src=$(cd "$1" && pwd)
failures=0

skip() { echo "SKIP: $*"; exit "$kSkip"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

[ "$(id -u)" -eq 0 ] || skip "booting systemd in namespaces needs root"
[ -x /lib/systemd/systemd ] || skip "/lib/systemd/systemd is missing (bash scripts/install-deps.sh installs systemd)"
for tool in unshare nsenter timeout dpkg python3 curl sha256sum; do
    command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh installs it)"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null
grep -qw overlay /proc/filesystems || skip "no overlay file system on this kernel"
unshare --fork --pid --mount --uts --ipc --net --mount-proc true 2>/dev/null ||
    skip "new PID, mount, UTS, IPC and network namespaces cannot be made here"
[ -w /sys/fs/cgroup ] || [ -w /sys/fs/cgroup/unified ] || [ -w /sys/fs/cgroup/systemd ] ||
    skip "no writable cgroup hierarchy for a systemd of its own"

# Not under /tmp or /var/tmp: the namespaces have their own there, and must see these files.
mkdir -p "$2" && parent=$(cd "$2" && pwd) || exit 1
work=$(mktemp -d -p "$parent" systemd.XXXXXX)
runner_pid=
systemd_pid=
cleanup() {
    if [ -n "$runner_pid" ]; then
        # The namespace's PID 1 gets SIGKILL with its parent (--kill-child), and
        # every process in the namespace with it.
        kill "$runner_pid" 2>/dev/null
        wait "$runner_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- the packages ----------------------------------------------------------------------
# The package test's build is used when it is newer than every source; otherwise they
# are built here.
debs=$src/build/package
arch=$(dpkg --print-architecture)
version=$(sed -n '1s/^drelk (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
server_deb=$debs/drelk-server_${version}_${arch}.deb
client_deb=$debs/drelk-client_${version}_${arch}.deb
fresh() {
    [ -f "$server_deb" ] && [ -f "$client_deb" ] &&
        [ -z "$(find "$src/src" "$src/packaging" "$src/CMakeLists.txt" -newer "$server_deb" -print -quit)" ]
}
if ! fresh; then
    debs=$work/package
    server_deb=$debs/drelk-server_${version}_${arch}.deb
    client_deb=$debs/drelk-client_${version}_${arch}.deb
    echo "=== building the packages in $debs"
    if ! bash "$src/scripts/package.sh" "$debs" >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        echo "FAIL: scripts/package.sh"
        exit 1
    fi
fi
mkdir "$work/debs" "$work/ns"
cp "$server_deb" "$client_deb" "$work/debs/"
pass "packages $(basename "$server_deb") $(basename "$client_deb")"

# --- boot --------------------------------------------------------------------------------
# Units that would reach state the namespaces do not separate: kernel settings, binfmt
# handlers, modules, the host's device nodes, its clock and its disks.
masked=(systemd-sysctl.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
        proc-sys-fs-binfmt_misc.mount systemd-modules-load.service kmod-static-nodes.service
        systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service
        systemd-tmpfiles-setup-dev.service systemd-hwdb-update.service systemd-timesyncd.service
        systemd-pstore.service systemd-random-seed.service systemd-remount-fs.service
        sys-kernel-config.mount sys-kernel-debug.mount sys-kernel-tracing.mount
        sys-fs-fuse-connections.mount dev-hugepages.mount e2scrub_reap.service
        systemd-firstboot.service ldconfig.service)
cat >"$work/boot.sh" <<EOF
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0700 tmpfs "$work/ns"
for dir in etc usr var; do
    mkdir "$work/ns/\$dir" "$work/ns/\$dir.work"
    mount -t overlay overlay -o "lowerdir=/\$dir,upperdir=$work/ns/\$dir,workdir=$work/ns/\$dir.work" "/\$dir"
done
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
mount -t tmpfs -o mode=0755 tmpfs /run
hostname drelk-systemd-test
# A policy left by an installation in progress on the machine would stop the
# package from starting its service.
rm -f /usr/sbin/policy-rc.d
printf '[Unit]\nDescription=drelk systemd test boot\n' >/etc/systemd/system/drelk-test.target
for unit in ${masked[*]}; do ln -sf /dev/null "/etc/systemd/system/\$unit"; done
exec env -i container=drelk-test /lib/systemd/systemd --unit=drelk-test.target
EOF
echo "=== booting systemd"
timeout --kill-after=10 "$kWholeSeconds" \
    unshare --fork --kill-child --pid --mount --uts --ipc --net --mount-proc bash "$work/boot.sh" \
    >"$work/boot.log" 2>&1 &
runner_pid=$!
# timeout -> unshare -> systemd
for _ in $(seq 1 100); do
    unshare_pid=$(cat "/proc/$runner_pid/task/$runner_pid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$unshare_pid" ] &&
        systemd_pid=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$systemd_pid" ] && [ "$(cat "/proc/$systemd_pid/comm" 2>/dev/null)" = systemd ] && break
    systemd_pid=
    sleep 0.1
done
if [ -z "$systemd_pid" ]; then
    cat "$work/boot.log"
    skip "systemd did not start as PID 1 of the namespaces"
fi
# inside CMD...: runs CMD in every namespace of the booted systemd, bounded in time.
inside() { timeout --kill-after=5 "$kStepSeconds" nsenter -t "$systemd_pid" -a "$@"; }
# Its control socket appears a moment after it starts.
state=
for _ in $(seq 1 $((kBootSeconds * 5))); do
    state=$(timeout 10 nsenter -t "$systemd_pid" -a systemctl is-system-running 2>/dev/null)
    [ "$state" = running ] || [ "$state" = degraded ] && break
    sleep 0.2
done
if [ "$state" != running ] && [ "$state" != degraded ]; then
    cat "$work/boot.log"
    skip "systemd did not finish booting in the namespaces (state '${state:-none}')"
fi
pass "systemd booted as PID 1 (state $state)"

# --- installation and start ----------------------------------------------------------------
echo "=== installation"
if ! inside env DEBIAN_FRONTEND=noninteractive dpkg -i "$work/debs/$(basename "$server_deb")" \
        "$work/debs/$(basename "$client_deb")" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "dpkg -i inside"
    exit 1
fi
inside systemctl is-active --quiet drelk-server.service
check "the package started drelk-server.service" test $? -eq 0
# Type=notify: active means the server said READY=1.
states=$(inside systemctl show -p ActiveState -p SubState --value drelk-server.service | tr '\n' ' ')
check "readiness: ActiveState=active SubState=running" test "$states" = "active running "
main_pid=$(inside systemctl show -p MainPID --value drelk-server.service)
# Dynamic users are given uids from 61184 to 65519.
uid=$(inside ps -o uid= -p "$main_pid" 2>/dev/null | tr -d ' ')
check "the server runs as the unit's dynamic user (uid ${uid:-?})" test "${uid:-0}" -ge 61184 -a "${uid:-0}" -le 65519

# client_config NAME FILE SOCKS: the [drelk-client] block for user NAME ("" for the
# main key) at 127.0.0.1, with `socks = SOCKS`, written to FILE.
client_config() {
    local user=()
    [ -n "$1" ] && user=(--user "$1")
    inside drelk-admin client-config "${user[@]}" 127.0.0.1 | sed "s/^socks = .*/socks = $3/" >"$2"
}
client_config "" "$work/main.conf" off
ping=$(inside drelk-client -c "$work/main.conf" --ping 2>"$work/ping.log")
check "a ping through drelk-client" grep -q "^Pong from 127.0.0.1:" <<<"$ping"

# --- reload while a transfer runs ------------------------------------------------------------
echo "=== reload during a transfer"
inside drelk-admin add-user alice >/dev/null 2>&1
inside systemctl reload drelk-server.service
check "reload adding alice" test $? -eq 0
client_config alice "$work/alice.conf" 127.0.0.1:1081
inside sh -c "head -c $kTransferBytes /dev/urandom >/tmp/payload && sha256sum </tmp/payload" >"$work/payload.sha"
# Both are ended before poweroff, so that nsenter reaps them: the namespaces' PID 1
# cannot, and would wait for them until its own shutdown timeout.
inside sh -c 'echo $$ >/run/test-http.pid && cd /tmp && exec python3 -m http.server --bind 127.0.0.1 8080' \
    >"$work/http.log" 2>&1 &
http_pid=$!
inside sh -c "echo \$\$ >/run/test-alice.pid && exec drelk-client -c $work/alice.conf" >"$work/alice.log" 2>&1 &
alice_pid=$!
for _ in $(seq 1 100); do
    inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && exec 4<>/dev/tcp/127.0.0.1/1081' 2>/dev/null && break
    sleep 0.1
done
# Slow enough to be running across the reload.
inside curl -sS --limit-rate 8M --socks5-hostname 127.0.0.1:1081 -o /tmp/fetched \
    http://127.0.0.1:8080/payload >"$work/curl.log" 2>&1 &
curl_pid=$!
sleep 1
inside drelk-admin add-user bob >/dev/null 2>&1
inside systemctl reload drelk-server.service
check "reload adding bob during alice's transfer" test $? -eq 0
inside journalctl -u drelk-server.service --no-pager -o cat >"$work/journal.log" 2>&1
check "the server reloaded its users twice" test "$(grep -c "Users reloaded: 1 added" "$work/journal.log")" -eq 2
client_config bob "$work/bob.conf" off
ping=$(inside drelk-client -c "$work/bob.conf" --ping 2>>"$work/ping.log")
check "bob, added by the reload, is served" grep -q "^Pong from 127.0.0.1:" <<<"$ping"
check "alice's transfer was still running at the reload" kill -0 "$curl_pid"
wait "$curl_pid"
check "alice's transfer ended well" test $? -eq 0
check "alice's transfer arrived intact" \
    test "$(inside sh -c 'sha256sum </tmp/fetched')" = "$(cat "$work/payload.sha")"
inside sh -c 'kill $(cat /run/test-http.pid /run/test-alice.pid)'
wait "$http_pid" "$alice_pid"

# --- credentials ------------------------------------------------------------------------------
echo "=== credentials"
# The client unit takes its configuration as a credential. Some machines (container
# runtimes among them) set up a credential directory the service's user cannot read.
inside sh -c "cat >/run/systemd/system/drelk-credential-probe.service" <<'EOF'
[Service]
Type=oneshot
DynamicUser=yes
LoadCredential=probe:/etc/os-release
ExecStart=/bin/sh -c 'test -r "$CREDENTIALS_DIRECTORY/probe"'
EOF
inside systemctl daemon-reload
if inside systemctl start drelk-credential-probe.service 2>/dev/null; then
    client_config bob "$work/client.conf" 127.0.0.1:1082
    inside install -m 0600 "$work/client.conf" /etc/drelk/client.conf
    inside systemctl start drelk-client.service
    check "drelk-client.service reads its configuration credential" \
        inside systemctl is-active --quiet drelk-client.service
    inside systemctl stop drelk-client.service
else
    echo "NOTE: on this machine a service's credential directory is not readable by its user" \
         "(LoadCredential= with DynamicUser=); the drelk-client.service step is skipped"
fi

# --- stop and poweroff --------------------------------------------------------------------------
echo "=== stop"
inside systemctl stop drelk-server.service
check "stopped: inactive, not failed" test "$(inside systemctl is-active drelk-server.service)" = inactive
check "the state file was written" inside test -s /var/lib/drelk/state
inside systemctl poweroff >/dev/null 2>&1
# systemd-shutdown waits up to 90 s for processes to end.
for _ in $(seq 1 1200); do
    kill -0 "$runner_pid" 2>/dev/null || break
    sleep 0.1
done
check "systemctl poweroff ended the namespaces' systemd" test ! -e "/proc/$systemd_pid"
wait "$runner_pid" 2>/dev/null
runner_pid=

if [ "$failures" -gt 0 ]; then
    for log in install ping http alice curl journal; do
        [ -s "$work/$log.log" ] && { echo "--- $log"; tail -n 30 "$work/$log.log"; }
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all systemd checks passed"
