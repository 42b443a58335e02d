#!/usr/bin/env bash
# Installs the Debian packages missing from the lists named (run: .ci/packages-run.txt,
# test: that and .ci/packages-test.txt), with sudo when not root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=("$here/.ci/packages-run.txt")
[ "${1:-run}" = test ] && lists+=("$here/.ci/packages-test.txt")
mapfile -t pkgs < <(grep -hv '^\s*#' "${lists[@]}" | sed '/^\s*$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
