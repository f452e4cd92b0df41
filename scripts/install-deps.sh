#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need; does nothing
# when they are all present, so it is safe to run before every build.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang-16 libfuzzer-16-dev libclang-rt-16-dev
  libfmt-dev libboost-dev nlohmann-json3-dev libssl-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libxi-dev libwebkit2gtk-4.1-dev
  curl python3 xvfb xauth xdotool x11-utils iproute2 unzip openbox wmctrl
  chromium chromium-driver
  fonts-wqy-microhei xclip libxfixes-dev
  g++-mingw-w64-x86-64-posix wine64 libgcrypt-mingw-w64-dev googletest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian (with its own npm); only install it when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
