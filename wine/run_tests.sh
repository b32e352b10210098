#!/usr/bin/env bash
# make test-wine: the real driver image under Wine's kernel emulation and Wine's serial API.
#
# Installs Wine when it is missing, builds yoxser.sys, the bus driver yoxbus.sys and the Win32
# programs, makes a fresh 32-bit prefix, and runs one Wine session in which the device host
# (running the simulation's device models) installs the driver package that `make package` makes
# and the bus's own, plugs the USB modem into the bus (found by its vendor and product ID), runs
# the programs against COM5, pulls the device out, plugs the loopback device in (a CDC device no
# INF lists, found by its class-compatible ID) and runs the loopback programs. Then it judges the session's output: the bus and the
# function driver loaded, the load banner, each program's exit code, the surprise removal.
#
# A check that Wine cannot pass for a known deviation of its own (see wine/deviations.md), or
# that needs a part of the driver this tree does not have yet, is expected to fail: it is
# reported as XFAIL with its reason, and as XPASS if it passes all the same; neither fails the
# stage. A machine without Wine and without a way to install it skips the stage.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${YOX_WINE_BUILD:-$root/build-wine}
# The whole stage and the session in it, in seconds. Generous: Wine runs in real time on a
# machine shared with builds; installing Wine takes about a minute, a healthy session well under
# two. What the install leaves of the stage's time bounds the session.
stage_limit=${YOX_WINE_STAGE_LIMIT:-540}
session_limit=${YOX_WINE_SESSION_LIMIT:-420}
started=$SECONDS

say() { echo "test-wine: $*"; }

have_wine() {
    command -v wine >/dev/null && command -v wineserver >/dev/null &&
        dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'
}

install_wine() {
    have_wine && return 0
    if [[ $(id -u) -ne 0 ]]; then
        say "Wine is missing; as root: dpkg --add-architecture i386 && apt-get update &&" \
            "apt-get install --no-install-recommends wine wine64 wine32:i386"
        return 1
    fi
    say "installing Wine"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386 &&
        timeout 150 apt-get update -qq &&
        timeout 240 apt-get install -y -qq --no-install-recommends wine wine64 wine32:i386 \
            >/dev/null
    have_wine
}

if ! install_wine; then
    say "SKIP: Wine is not installed and could not be installed here"
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
fi

say "building the driver images and the programs"
if [[ ! -f $build/build.ninja ]]; then
    cmake -G Ninja -Wno-dev -S "$root" -B "$build" -DYOX_REAL_PLATFORM=ON -DYOX_WINE=ON \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null || exit 1
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" >"$build/wine-build.log" 2>&1 || {
    cat "$build/wine-build.log"
    exit 1
}
say "making the driver package"
package=$("$root/scripts/package.sh") || exit 1

left=$((stage_limit - (SECONDS - started) - 60))
if [[ $left -lt 120 ]]; then
    say "SKIP: ${left}s left of the stage's ${stage_limit}s after installing and building"
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
fi
[[ $session_limit -gt $left ]] && session_limit=$left

# A fresh 32-bit prefix: the driver is an i386 image for an i386 system, and a 64-bit prefix
# takes only the NTamd64 sections of an INF. No add-on downloads: the machine may be offline.
export WINEPREFIX=$build/wine-prefix
export WINEARCH=win32
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
say "making a fresh prefix"
timeout 120 wineboot -i >"$build/wine-boot.log" 2>&1
timeout 60 wineserver -w

stage=$WINEPREFIX/drive_c/yoxser
mkdir -p "$stage"
# The function driver as a user gets it, the bus and the programs from the Wine build.
cp "$package/yoxser.sys" "$package/yoxser.inf" "$build/wine/yoxbus.sys" "$build"/wine/*.exe \
    "$build"/wine/programs/*.exe "$root/wine/inf/yoxbus.inf" "$stage/"

# The session: what the device host does, step by step. Program arguments as the simulated
# world's program tests pass them.
port='\\.\COM5'
modem_runs=(
    "sync_dialer.exe COM5"
    "sync_binary_roundtrip.exe COM5"
    "sync_tx_empty.exe COM5"
    "sync_serial_library.exe COM5"
    "fresh_port.exe $port"
    "dialer.exe $port *99#"
    "dialer.exe $port *99# escape"
    "sync_dialer.exe COM5 overlapped"
    "sync_tx_empty.exe COM5 overlapped"
)
loopback_runs=(
    "fresh_port.exe $port"
    "loopback.exe $port HelloThroughWine"
    "serial_client.exe $port"
    "binary_roundtrip.exe $port"
    "comm_events.exe $port"
    "read_timeout.exe $port 500"
)
steps='--run "C:\yoxser\yoxsetup.exe C:\yoxser" --device modem --plug'
for r in "${modem_runs[@]}"; do steps+=" --run \"C:\\yoxser\\$r\""; done
steps+=' --unplug --device loopback --plug'
for r in "${loopback_runs[@]}"; do steps+=" --run \"C:\\yoxser\\$r\""; done
steps+=' --unplug'
{
    printf '@echo off\r\n'
    # The serial-port map exists before any port driver starts, as on Windows; Wine's volatile
    # hardware key has it only once something makes it.
    printf 'reg add HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM /f >NUL\r\n'
    # Wine deviation W8: a second device from the stored INF looks for its files beside it.
    printf 'copy /y C:\\yoxser\\yoxser.sys C:\\windows\\inf\\ >NUL\r\n'
    printf 'C:\\yoxser\\yoxhost.exe --port COM5 --timeout 60 %s\r\n' "$steps"
} >"$stage/session.cmd"

out=$build/wine-session.out
log=$build/wine-session.log
say "running the session (limit ${session_limit}s)"
session_start=$SECONDS
# The programs' and the host's lines on standard output, Wine's debug channels (the drivers'
# DbgPrint among them) on standard error.
WINEDEBUG=fixme-all,warn+debugstr,err+all timeout -k 10 "$session_limit" \
    wine cmd /c 'C:\yoxser\session.cmd' >"$out" 2>"$log"
session_rc=$?
timeout 30 wineserver -k >/dev/null 2>&1
session_time=$((SECONDS - session_start))

# ---- Judging ----------------------------------------------------------------------------------

passed=0
failed=0
xfailed=0
xpassed=0

# check NAME OK [REASON]: OK is 0 when the check holds; a REASON makes it expected to fail.
check() {
    local name=$1 ok=$2 reason=${3:-}
    if [[ -z $reason ]]; then
        if [[ $ok -eq 0 ]]; then
            echo "PASS  $name"
            passed=$((passed + 1))
        else
            echo "FAIL  $name"
            failed=$((failed + 1))
        fi
    elif [[ $ok -eq 0 ]]; then
        echo "XPASS $name (expected to fail: $reason)"
        xpassed=$((xpassed + 1))
    else
        echo "XFAIL $name: $reason"
        xfailed=$((xfailed + 1))
    fi
}

has() { grep -qF -- "$1" "$out" "$log"; }
count() { cat "$out" "$log" | grep -cF -- "$1"; }

# What this tree's driver cannot do under Wine yet, and why. A handler still waiting to be
# written says "Not served yet" where it refuses.
blocked=""
if grep -rqE 'ObReferenceObjectByHandle\([^;]*\*PsThreadType' "$root/driver"; then
    blocked="Wine deviation W1: ObReferenceObjectByHandle with *PsThreadType fails, so AddDevice does"
fi
unserved() {  # unserved WHAT FILE...: the reason when one of the files still refuses
    grep -qs "Not served yet" "${@:2}" && echo "$1 not served on this tree yet"
}
# A routine Wine exports as a stub ends winedevice, and every driver in it, when first called.
w3=""
if i686-w64-mingw32-objdump -p "$package/yoxser.sys" | grep -q KefAcquireSpinLockAtDpcLevel; then
    w3="Wine deviation W3: KefAcquireSpinLockAtDpcLevel is not implemented"
fi
needs_start=$blocked
needs_io=${blocked:-$w3}
pending=$(unserved "serial device-control codes" "$root"/driver/serial/*.cpp)
pending+=$(unserved "${pending:+; }writes" "$root/driver/data/yoxwt.cpp")
pending+=$(unserved "${pending:+; }reads" "$root/driver/data/yoxrd.cpp")
needs_data=${needs_io:-$pending}
w2="Wine deviation W2: Wine's comm functions give ERROR_IO_PENDING on an overlapped handle"

has "yoxbus: bus device started (0x00000000)"
check "the bus driver loads on its root-enumerated device and starts" $?
has "host: bus driver connected"
check "the bus driver reaches the device host" $?
has 'host: C:\yoxser\yoxsetup.exe C:\yoxser exit 0'
check "setup installs both driver packages" $?
has "yoxbus: child plugged, USB\\VID_F0E1&PID_0C01"
check "the bus reports the modem as USB\\VID_F0E1&PID_0C01" $?
has "host: the device's port name is COM5"
check "the host names the port in the device key, as no class installer runs" $?
# One failed add-device per device is the price of naming the port after setup (no class
# installer under Wine): the host then plugs the device in again.
[[ $(count "AddDevice failed for driver") -le $(count "plugging the device in again") ]] &&
    has "host: COM5 opens"
check "yoxser.sys is added on the child, once it has a port name, and COM5 opens" $? "$blocked"
has "yoxbus: child started"
check "IRP_MN_START_DEVICE reaches the child" $? "$blocked"
has "| Device Type: MODEMTYPE_CDC |" && has "|   Version: 2.0.2.4X        |" &&
    has "|   Device:  COM5            |"
check "the load banner: MODEMTYPE_CDC, 2.0.2.4X, COM5" $? "$needs_start"

for r in "${modem_runs[@]}" "${loopback_runs[@]}"; do
    reason=$needs_data
    [[ $r == sync_* && $r != *overlapped ]] || [[ $r == fresh_port* ]] || reason=${reason:-$w2}
    has "host: C:\\yoxser\\$r exit 0"
    check "$r" $? "$reason"
done

[[ $(count "host: the device's PDO is removed") -ge 2 && $(count "host: COM5 is gone") -ge 2 ]]
check "surprise removal: the child is removed and COM5 goes with it, twice" $? "$needs_io"
[[ $(count "| Device Type: MODEMTYPE_CDC |") -ge 2 ]]
check "the loopback device starts on a new child after the modem left" $? "$needs_io"
has "yoxbus: child plugged, USB\\VID_F0E1&PID_0CFF" && [[ $(count "host: COM5 opens") -ge 2 ]]
check "the unlisted loopback device gets the driver by its class-compatible ID" $? "$needs_io"
# A program may crash under W2 (a late completion into its stack); winedevice must not, and
# the host must get through every step.
[[ $session_rc -ne 124 && $session_rc -ne 137 ]] && has "host: all " &&
    ! has "host: the bus driver left the link"
check "the session runs every step and ends on its own" $? "$needs_io"

echo
say "session ${session_time}s (exit $session_rc), stage $((SECONDS - started))s;" \
    "$xfailed expected failures, $xpassed unexpected passes"
if [[ $failed -ne 0 ]]; then
    say "what the session printed ($out):"
    cat "$out"
    say "Wine's log of the session ($log):"
    grep -vE 'nodrv_CreateWindow|systray' "$log"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
