#!/usr/bin/env bash
# The update install against the plain tools: a 100 MiB package served by the fake HTTPS
# service on loopback, downloaded, verified and installed by the updater, against curl
# downloading the same file and `minisign -V` verifying it. Run inside a private network
# namespace:  unshare -n bash -c 'ip link set lo up; bench/updates/run.sh build-test'
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-test}
bench=$build/src/updates/orvo_updates_bench
runs=${RUNS:-5}
work=$(mktemp -d /tmp/orvo-update-bench.XXXXXX)
trap 'kill $fake 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/files" "$work/install"
# Only a program for this machine is installed: the package opens with a real ELF header.
head -c 64 "$bench" > "$work/files/package"
head -c $((100 * 1024 * 1024 - 64)) /dev/urandom >> "$work/files/package"
minisign -S -s "$here/tests/fakes/update_test.key" -m "$work/files/package" \
  -t "version:0.1.29 platform:linux-x86_64" >/dev/null
base64 -w0 "$here/tests/fakes/update_test.pub" > "$work/pubkey.b64"

python3 "$here/tests/fakes/fake_service.py" --dir "$work/ca" --updates "$work/files" \
  --die-with-parent > "$work/port" &
fake=$!
while ! grep -q PORT "$work/port" 2>/dev/null; do sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
export SSL_CERT_FILE=$work/ca/ca.pem HTTPS_PROXY=http://127.0.0.1:$port https_proxy=http://127.0.0.1:$port
unset NO_PROXY no_proxy
url=https://service.orvo.test/desktop/package

now() { date +%s.%N; }
updater=() tools=() rss=()
for i in $(seq "$runs"); do
  printf '#!/bin/sh\n' > "$work/install/orvo-desktop"; chmod 755 "$work/install/orvo-desktop"
  out=$("$bench" "$url" "$work/files/package.minisig" "$work/pubkey.b64" "$work/install/orvo-desktop" 0.1.29)
  updater+=("$(awk '{print $4}' <<<"$out")")
  rss+=("$(awk '{print $8 - $6}' <<<"$out")")
  cmp -s "$work/files/package" "$work/install/orvo-desktop"

  t0=$(now)
  curl -s --fail --cacert "$SSL_CERT_FILE" -o "$work/curl-copy" "$url"
  minisign -V -q -p "$here/tests/fakes/update_test.pub" -m "$work/curl-copy" -x "$work/files/package.minisig"
  t1=$(now)
  tools+=("$(echo "$t1 - $t0" | bc -l)")
  rm -f "$work/curl-copy"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
u=$(median "${updater[@]}") t=$(median "${tools[@]}") r=$(median "${rss[@]}")
echo "runs: $runs (medians)"
echo "updater download+verify+install: ${u} s"
echo "curl + minisign -V:              ${t} s"
echo "ratio: $(echo "$u / $t" | bc -l | cut -c1-5)"
echo "peak resident memory growth: ${r} KiB"
