#!/usr/bin/env bash
# Cross-compiles the Windows program and its tests (build-windows/, MinGW-w64) and runs the
# tests under Wine in a throw-away prefix. Called by scripts/test.sh; runs alone as well.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QX_JOBS:-$(nproc)}

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-windows -j "$jobs"

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
prefix=$(mktemp -d /tmp/qx-wine-XXXXXX)
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1

# Test cases that check what only holds on Linux: POSIX errno values, the paths of a Linux home
# folder, file names that are fine there and not on Windows, and discovery broadcasts that
# Wine's loopback does not carry between two sockets on one port.
# The "wss" relay fake needs OpenSSL.
declare -A skip=(
  # Wine cannot make symbolic links, so the planted-link case has nothing to plant.
  [core]="PathText.NamesThatAreNotTextAreReplaced:ConfigDir.ResolvesFromTheEnvironment:EngineLog.NeverWritesThroughAPlantedLink"
  [net]="Socket.OsErrorsNameTheirCode:RelayTls.*"
  # Wine 8's asynchronous WebSocket send can take a stale completion-port packet (left by an
  # earlier send that finished at once) for the one it waits on, and report a send done while
  # it is still queued; under backpressure the next message then overtakes it on the wire.
  # The fault is in Wine's send; the case checks exactly that order under backpressure.
  [engine]="SafeFileName.NoNameEverLeavesTheFolderOrNamesADevice:RelayPumps.WhileTheRelayTakesNothingThePumpHoldsOneRecordAndLosesNothing"
  [integration]="PointerRoad.TheControllerFindsAPeerThatMovedThroughLanDiscovery"
)

failed=()
pids=()
names=()
for suite in core net account platform engine updater shell integration windows; do
  exe=build-windows/qx_${suite}_tests.exe
  [[ -f $exe ]] || continue
  filter="*"
  [[ -n ${skip[$suite]:-} ]] && filter="*:-${skip[$suite]}"
  ( timeout 600 "$wine" "$exe" --gtest_brief=1 "--gtest_filter=$filter" \
      >"build-windows/$suite.log" 2>&1 ) &
  pids+=($!)
  names+=("$suite")
done
# The desktop backends on an X display and a Wine server of their own: hooks, the cursor and
# the clipboard are shared by everything on one desktop.
desktop_suite() {
  local exe=$1 size=1280x800 display
  for display in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]] || break
  done
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
  local desktop_prefix
  desktop_prefix=$(mktemp -d /tmp/qx-wine-desktop-XXXXXX)
  local status=0
  WINEPREFIX="$desktop_prefix" DISPLAY=":$display" "$wine" wineboot -i >/dev/null 2>&1
  # No window manager runs on the suite's display: Wine must not wait for one (two seconds)
  # each time a window of the tests is hidden or goes.
  WINEPREFIX="$desktop_prefix" "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed \
    /d N /f >/dev/null 2>&1
  WINEPREFIX="$desktop_prefix" DISPLAY=":$display" QX_DISPLAY_SIZE=$size \
    timeout 600 "$wine" "$exe" --gtest_brief=1 || status=$?
  WINEPREFIX="$desktop_prefix" "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$desktop_prefix"
  return $status
}
if [[ -f build-windows/qx_windows_desktop_tests.exe ]]; then
  ( desktop_suite build-windows/qx_windows_desktop_tests.exe >build-windows/windows_desktop.log 2>&1 ) &
  pids+=($!)
  names+=(windows_desktop)
fi
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "windows ${names[$i]} tests passed: $(grep -o 'PASSED.*' "build-windows/${names[$i]}.log" | tr -d '\r')"
  else
    failed+=("${names[$i]}")
    cat "build-windows/${names[$i]}.log"
  fi
done
# quorvex.exe under Wine answers Auth checks of the Linux test binary and announces itself, both
# in a network namespace of their own (with its own Wine prefix and server, since the server
# makes the sockets), so the fixed ports are free.
if [[ -x build/qx_integration_tests ]] && command -v unshare >/dev/null && [[ $(id -u) == 0 ]]; then
  program_prefix=$(mktemp -d /tmp/qx-wine-program-XXXXXX)
  if unshare -n bash -c '
      ip link set lo up
      # Broadcasts (the LAN announcement) have no route in a namespace that only has loopback.
      ip route add 255.255.255.255/32 dev lo
      export WINEPREFIX="$1" QX_WINE="$2" QX_WINDOWS_PROGRAM="$3" wineserver="$4"
      "$QX_WINE" wineboot -i >/dev/null 2>&1
      build/qx_integration_tests --gtest_filter="WindowsProgram.*" --gtest_brief=1
      status=$?
      "$wineserver" -k 2>/dev/null
      exit $status' _ "$program_prefix" "$wine" "$PWD/build-windows/quorvex.exe" "$wineserver" \
      >build-windows/program.log 2>&1; then
    echo "quorvex.exe under Wine answered the Auth checks and announced itself"
  else
    failed+=(program)
    cat build-windows/program.log
  fi
  rm -rf "$program_prefix"
fi
# The Linux program drives quorvex.exe under Wine, each on an X display and in a network
# namespace of its own; the road makes its own displays, Wine prefix and server.
if [[ -x build/qx_integration_tests && -x build/quorvex ]] && [[ $(id -u) == 0 ]]; then
  if QX_WINE="$wine" QX_WINESERVER="$wineserver" QX_WINDOWS_PROGRAM="$PWD/build-windows/quorvex.exe" \
      build/qx_integration_tests --gtest_filter="WindowsRoad.*" >build-windows/road.log 2>&1; then
    if grep -q '^\[  SKIPPED \]' build-windows/road.log; then
      echo "the mixed road (Linux to quorvex.exe) $(grep -o 'skipped: .*' build-windows/road.log | head -1)"
    else
      echo "the Linux program paired with quorvex.exe under Wine (its windows on the fake" \
        "web-view runtime) and drove it: pointer, click, key and clipboard"
    fi
  else
    failed+=(road)
    cat build-windows/road.log
  fi
fi
if ((${#failed[@]})); then
  echo "windows tests failed: ${failed[*]}"
  exit 1
fi
