#!/usr/bin/env bash
# Builds the Debian packages and checks them the way an operator meets them: the
# archive contents and control fields, lintian, the systemd units (verify and
# exposure score), installation on this machine, the installed server started the
# way its unit starts it and answering a ping, an upgrade that leaves the
# configuration alone, and purge.
#
# Usage: package_test.sh SOURCE_DIR [BUILD_DIR]   (BUILD_DIR default SOURCE_DIR/build/package)
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no dpkg, or drelk packages
# already on this machine, which the test would replace and purge).
set -uo pipefail

readonly kSkip=77
readonly kMaxExposure=1.5
readonly kWaitSeconds=20

src=$(cd "$1" && pwd)
out=${2:-$src/build/package}
failures=0

skip() { echo "SKIP: $*"; exit "$kSkip"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: one assertion, reported either way.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# The end of the test for a failure that leaves nothing else to check.
fatal() { fail "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in dpkg dpkg-deb apt-get lintian systemd-analyze setpriv python3 readelf file; do
    command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh installs it)"
done
for package in drelk-server drelk-client; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || status=not-installed
    [ "$status" = not-installed ] ||
        skip "$package is on this machine ($status); the test would replace and purge it"
done
[ ! -e /etc/drelk/server.conf ] || skip "/etc/drelk/server.conf exists; the test would replace it"
[ ! -e /etc/fail2ban/filter.d/drelk-server.conf ] ||
    skip "/etc/fail2ban/filter.d/drelk-server.conf exists; purging the package would remove it"

work=$(mktemp -d)
installed=0
server_pid=
notify_pid=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
    [ -z "$notify_pid" ] || kill "$notify_pid" 2>/dev/null
    wait 2>/dev/null
    if [ "$installed" -eq 1 ]; then
        dpkg --purge drelk-server drelk-client >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- build ---------------------------------------------------------------------
echo "=== building the packages in $out"
if ! bash "$src/scripts/package.sh" "$out" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    fatal "scripts/package.sh"
fi
arch=$(dpkg --print-architecture)
version=$(sed -n '1s/^drelk (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
server_deb=$out/drelk-server_${version}_${arch}.deb
client_deb=$out/drelk-client_${version}_${arch}.deb
[ -f "$server_deb" ] && [ -f "$client_deb" ] || fatal "no drelk-{server,client}_${version}_${arch}.deb in $out"
pass "built $(basename "$server_deb") $(basename "$client_deb")"

# --- archive contents ----------------------------------------------------------
echo "=== contents and control fields"
# Every file with its mode and owner; directories all drwxr-xr-x root/root. Nothing
# under /etc: the configuration is made at installation, so there are no conffiles.
expected_files() {
    local package=$1
    printf -- '-rwxr-xr-x root/root ./usr/bin/%s\n' "$package"
    printf -- '-rw-r--r-- root/root ./lib/systemd/system/%s\n' "$package.service" "$package@.service"
    printf -- '-rw-r--r-- root/root ./usr/share/man/man1/%s.1.gz\n' "$package"
    printf -- '-rw-r--r-- root/root ./usr/share/doc/%s/%s\n' "$package" copyright "$package" changelog.gz
    printf -- '-rw-r--r-- root/root ./usr/share/lintian/overrides/%s\n' "$package"
    if [ "$package" = drelk-server ]; then
        printf -- '-rwxr-xr-x root/root ./usr/bin/drelk-admin\n'
        printf -- '-rw-r--r-- root/root ./usr/share/man/man1/drelk-admin.1.gz\n'
        printf -- '-rwxr-xr-x root/root ./usr/bin/drelk-server-client-config\n'
        printf -- '-rw-r--r-- root/root ./usr/share/man/man1/drelk-server-client-config.1.gz\n'
        printf -- '-rw-r--r-- root/root ./usr/share/doc/drelk-server/examples/low-port.conf\n'
        printf -- '-rw-r--r-- root/root ./usr/share/doc/drelk-server/examples/fail2ban/%s\n' drelk-server.conf jail.conf
        printf -- '-rw-r--r-- root/root ./usr/share/drelk-server/fail2ban/drelk-server.conf\n'
    fi
}
for package in drelk-server drelk-client; do
    deb=$out/${package}_${version}_${arch}.deb
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
    expected_files "$package" | sort >"$work/expected"
    check "$package: files, modes and owners" diff -u "$work/expected" "$work/files"
    check "$package: directories 0755 root/root" \
        test -z "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"

    rm -rf "$work/control" && dpkg-deb -e "$deb" "$work/control"
    check "$package: control members (no conffiles)" \
        test "$(cd "$work/control" && ls | tr '\n' ' ')" = "control md5sums postinst postrm prerm "
    check "$package: maintainer scripts 0755" \
        test "$(stat -c %a "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" | sort -u)" = 755
    field() { dpkg-deb -f "$deb" "$1"; }
    check "$package: Package" test "$(field Package)" = "$package"
    check "$package: Version $version" test "$(field Version)" = "$version"
    check "$package: Architecture $arch" test "$(field Architecture)" = "$arch"
    check "$package: Section net, Priority optional" test "$(field Section)/$(field Priority)" = net/optional
    check "$package: Maintainer" test -n "$(field Maintainer)"
    check "$package: Description with an extended part" test "$(field Description | wc -l)" -gt 2
    # Computed by dpkg-shlibdeps from the binary, so the libraries it links are there.
    depends=$(field Depends)
    for library in libc6 libuv1 libsodium23 libssl3 libinih1 libargtable2-0 libsystemd0; do
        check "$package: Depends on $library" grep -q "\b$library\b" <<<"$depends"
    done

    rm -rf "$work/root" && dpkg-deb -x "$deb" "$work/root"
    binary=$work/root/usr/bin/$package
    # A Debian revision ("-2") is the package's, not the program's.
    check "$package: the program reports version ${version%-*}" grep -q "^$package v${version%-*} " \
        <<<"$("$binary" -v 2>&1 >/dev/null | sed 's/^.*> //')"
    check "$package: binary stripped" grep -q ', stripped' <<<"$(file "$binary")"
    # What dpkg-buildflags hardening=+all gives: PIE, full RELRO (relro + bindnow),
    # stack protector and fortified libc calls.
    dynamic=$(readelf -d "$binary")
    check "$package: PIE" grep -q 'Flags:.*PIE' <<<"$dynamic"
    check "$package: bindnow" grep -q 'Flags:.*NOW' <<<"$dynamic"
    check "$package: relro" grep -q GNU_RELRO <<<"$(readelf -lW "$binary")"
    symbols=$(readelf --dyn-syms -W "$binary")
    check "$package: stack protector" grep -q __stack_chk_fail <<<"$symbols"
    check "$package: fortify" grep -q '__[a-z]*_chk@' <<<"$symbols"

    # The man page comes from the program's own --help: every option it lists is there.
    page=$(zcat "$work/root/usr/share/man/man1/$package.1.gz")
    check "$package: man page has the configuration section" grep -q '^\.SH "CONFIGURATION FILE"' <<<"$page"
    for option in $("$binary" --help 2>/dev/null | grep -oE -- '(^|[[ ,])--?[a-z]+' | sed 's/^[[ ,]//' | sort -u); do
        check "$package: man page lists $option" grep -qF -- "${option//-/\\-}" <<<"$page"
    done
    check "$package: changelog names version $version" \
        test "$(zcat "$work/root/usr/share/doc/$package/changelog.gz" | sed -n '1s/.*(\(.*\)).*/\1/p')" = "$version"
done

# --- lintian ---------------------------------------------------------------------
echo "=== lintian"
lintian --fail-on error,warning "$server_deb" "$client_deb" >"$out/lintian.txt" 2>&1
lintian_status=$?
lintian --pedantic -I --show-overrides "$server_deb" "$client_deb" >>"$out/lintian.txt" 2>&1
sed 's/^/  /' "$out/lintian.txt"
check "lintian: no errors or warnings" test "$lintian_status" -eq 0
check "lintian: every override explained" \
    test -z "$(cd "$src/packaging/lintian" && awk 'FNR == 1 {prev = ""} !/^#/ && prev !~ /^#/ {print FILENAME": "$0} {prev = $0}' *)"

# --- units -------------------------------------------------------------------------
echo "=== units"
units=(lib/systemd/system/drelk-server.service lib/systemd/system/drelk-server@.service
       lib/systemd/system/drelk-client.service lib/systemd/system/drelk-client@.service)
dpkg-deb -x "$server_deb" "$work/root"
: >"$out/exposure.txt"
# exposure UNIT-FILE: the overall exposure systemd-analyze gives the unit.
exposure() {
    systemd-analyze security --offline=true "$1" 2>/dev/null | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}
score_unit() {
    local name=$1 file=$2 score
    score=$(exposure "$file")
    echo "$name $score" >>"$out/exposure.txt"
    check "$name: exposure ${score:-?} <= $kMaxExposure" \
        awk -v s="$score" -v max="$kMaxExposure" 'BEGIN { exit !(s != "" && s <= max) }'
}
for unit in "${units[@]}"; do
    file=$work/root/$unit
    name=$(basename "$unit")
    score_unit "$name" "$file"
    # The server reads its interfaces' addresses, and hears of their changes, over netlink.
    families='RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'
    [[ $name == drelk-server* ]] && families='RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX'
    for line in Type=notify DynamicUser=yes 'CapabilityBoundingSet=' NoNewPrivileges=yes ProtectSystem=strict \
                ProtectHome=yes PrivateTmp=yes PrivateDevices=yes ProtectKernelTunables=yes ProtectKernelModules=yes \
                ProtectKernelLogs=yes ProtectControlGroups=yes ProtectClock=yes ProtectHostname=yes \
                ProtectProc=invisible "$families" RestrictNamespaces=yes \
                LockPersonality=yes MemoryDenyWriteExecute=yes RestrictRealtime=yes RestrictSUIDSGID=yes \
                SystemCallFilter=@system-service SystemCallArchitectures=native UMask=0077 Restart=on-failure; do
        grep -qxF "$line" "$file" || fail "$name: no line $line"
    done
    check "$name: LimitNOFILE for 100,000 tunnels" \
        test "$(sed -n 's/^LimitNOFILE=//p' "$file")" -ge 200000
    if [[ $name == drelk-server* ]]; then
        # Staged by root into the runtime directory at start and at each reload.
        check "$name: the configuration staged for the service user" \
            grep -qE '^ExecStart=/usr/bin/drelk-server -c /run/drelk-server(-%i)?/server\.conf$' "$file"
        check "$name: staged again at reload" grep -qE '^ExecReload=\+/usr/bin/drelk-admin .* stage-config ' "$file"
    else
        check "$name: the configuration as a credential" \
            grep -qE '^ExecStart=/usr/bin/drelk-client -c \$\{CREDENTIALS_DIRECTORY\}/client\.conf$' "$file"
    fi
done
# The drop-in for ports below 1024, applied to the default unit.
{ cat "$work/root/lib/systemd/system/drelk-server.service"; cat "$work/root/usr/share/doc/drelk-server/examples/low-port.conf"; } \
    >"$work/drelk-server-low-port.service"
score_unit "drelk-server.service+low-port.conf" "$work/drelk-server-low-port.service"
sed 's/^/  /' "$out/exposure.txt"

# --- installation ------------------------------------------------------------------
echo "=== installation"
installed=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$server_deb" "$client_deb" \
        >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fatal "apt-get install"
fi
# apt runs dpkg on a terminal of its own, whose lines end in CR LF.
sed -i 's/\r$//' "$work/install.log"
sed 's/^/  /' "$work/install.log" | grep -v '^  \(Reading\|Building\|Selecting\|Preparing\|Unpacking\|(Reading\)'
conf=/etc/drelk/server.conf
check "$conf root-owned, mode 0600" test "$(stat -c '%U:%G %a' "$conf" 2>&1)" = "root:root 600"
port=$(sed -n 's/^listen = 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$conf")
psk=$(sed -n 's/^psk = \(.*\)$/\1/p' "$conf")
check "the wizard wrote a port and a 31-character PSK" test -n "$port" -a "${#psk}" -eq 31
check "installation printed the port" grep -qx "  Port: $port" "$work/install.log"
no_psk_printed() { ! grep -qF "$psk" "$work/install.log"; }
check "installation never printed the PSK (apt keeps it in term.log)" no_psk_printed
check "installation printed the command for the client block" grep -qx "  drelk-admin client-config HOST" "$work/install.log"
check "the configuration names the state file" grep -qx "state = /var/lib/drelk/state" "$conf"
if [ -d /etc/fail2ban/filter.d ]; then
    check "installation put the fail2ban filter in place" \
        cmp -s /usr/share/drelk-server/fail2ban/drelk-server.conf /etc/fail2ban/filter.d/drelk-server.conf
fi
if [ -d /run/systemd/system ]; then
    check "installation started the service" grep -q "started drelk-server.service" "$work/install.log"
else
    check "installation says how to start by hand" grep -qF "drelk-server -c $conf" "$work/install.log"
fi
check "drelk-server.service enabled" \
    test "$(readlink /etc/systemd/system/multi-user.target.wants/drelk-server.service)" = /lib/systemd/system/drelk-server.service
for unit in "${units[@]}"; do
    check "systemd-analyze verify $(basename "$unit")" systemd-analyze verify "/$unit"
done

# The helpers, as root and as anyone else.
block=$(drelk-admin client-config ::1)
check "drelk-admin client-config: the PSK" grep -qx "psk = $psk" <<<"$block"
block=$(drelk-server-client-config ::1)
check "drelk-server-client-config: IPv6 host in brackets" grep -qx "server = \[::1\]:$port" <<<"$block"
check "drelk-server-client-config: the PSK" grep -qx "psk = $psk" <<<"$block"
setpriv --reuid=nobody --regid=nogroup --clear-groups drelk-server-client-config "$conf" host >/dev/null 2>&1
check "drelk-server-client-config: exit 1 for a user who cannot read the file" test $? -eq 1

# --- the installed server, started as its unit starts it ----------------------------
echo "=== the installed server under the unit's command line"
# What systemd provides: the runtime directory owned by the (unprivileged) service
# user, into which the unit's ExecStartPre (as root) copies the file, and
# NOTIFY_SOCKET in the environment.
run_dir=/run/drelk-server
rm -rf "$run_dir"
mkdir -m 0700 "$run_dir"
chown nobody:nogroup "$run_dir"
exec_start_pre=$(sed -n 's/^ExecStartPre=+//p' /lib/systemd/system/drelk-server.service)
eval "$exec_start_pre"
check "ExecStartPre staged the file for the service user" \
    test "$(stat -c '%U %a' "$run_dir/server.conf" 2>&1)" = "nobody 400"
chmod 0711 "$work"
notify_socket=$work/notify
python3 - "$notify_socket" "$kWaitSeconds" >"$work/notify.log" 2>&1 <<'EOF' &
import os, socket, sys
path, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o666)
s.settimeout(seconds)
print("listening", flush=True)
try:
    print(s.recv(4096).decode(), flush=True)
except socket.timeout:
    print("timeout", flush=True)
EOF
notify_pid=$!
for _ in $(seq 1 100); do
    grep -q listening "$work/notify.log" && break
    sleep 0.1
done
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/drelk-server.service)
eval "set -- $exec_start"
env -i NOTIFY_SOCKET="$notify_socket" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
    "$@" 2>"$work/server.log" &
server_pid=$!
wait "$notify_pid"
notify_pid=
check "the server reported READY=1" grep -qx "READY=1" "$work/notify.log"
check "the server runs unprivileged" grep -qE '^Uid:\s+65534\s' "/proc/$server_pid/status"

drelk-server-client-config "$conf" 127.0.0.1 | sed 's/^socks = .*/socks = off/' >"$work/client.conf"
ping_output=$(timeout 30 drelk-client -c "$work/client.conf" --ping 2>"$work/client.log")
ping_status=$?
check "drelk-client --ping answered (exit $ping_status)" test "$ping_status" -eq 0
check "the answer came from the installed server" grep -q "^Pong from 127.0.0.1:$port: " <<<"$ping_output"
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=
rm -rf "$run_dir"
if [ "$failures" -gt 0 ]; then
    echo "--- server log"; cat "$work/server.log"; echo "--- client log"; cat "$work/client.log"
fi

# --- upgrade and purge --------------------------------------------------------------
echo "=== upgrade"
cp -p "$conf" "$work/server.conf.before"
if ! dpkg -i "$server_deb" >"$work/upgrade.log" 2>&1; then
    cat "$work/upgrade.log"
    fatal "dpkg -i (upgrade)"
fi
check "upgrade: configuration byte for byte the same" cmp "$work/server.conf.before" "$conf"
check "upgrade: configuration still root-owned, 0600" test "$(stat -c '%U:%G %a' "$conf")" = "root:root 600"
not_grep_psk() { ! grep -q "PSK:" "$work/upgrade.log"; }
check "upgrade: no new PSK printed" not_grep_psk

echo "=== purge"
dpkg --purge drelk-server drelk-client >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
installed=0
check "purge: $conf removed" test ! -e "$conf"
check "purge: fail2ban filter removed" test ! -e /etc/fail2ban/filter.d/drelk-server.conf
check "purge: /etc/drelk removed" test ! -e /etc/drelk
check "purge: unit enablement removed" test ! -e /etc/systemd/system/multi-user.target.wants/drelk-server.service
check "purge: programs removed" test ! -e /usr/bin/drelk-server -a ! -e /usr/bin/drelk-client

echo "exposure scores: $(tr '\n' ';' <"$out/exposure.txt")"
if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
