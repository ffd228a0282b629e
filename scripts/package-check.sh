#!/usr/bin/env bash
# Builds the Debian package and checks, as root on this machine, that installing it puts the
# binary, units, man page and completion in place and that removing and purging it leaves the
# file system as it was (file names compared before and after, outside the volatile trees).
#   scripts/package-check.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root (dpkg -i / -r / --purge)"; exit 2; }
if dpkg-query -W -f='${Status}' verdaquin 2>/dev/null | grep -q installed; then
    echo "package-check: verdaquin is already installed; remove it first (dpkg --purge verdaquin)"; exit 2
fi

cmake --build "$build" --target verdaquin verdaquin-manpage -j2 >/dev/null
(cd "$build" && rm -f verdaquin_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/verdaquin_*.deb)

snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /work \
        -o -path /var/tmp -o -path /var/log -o -path /var/cache -o -path /root -o -path /home \
        -o -path /var/lib/dpkg \) -prune -o -print 2>/dev/null | sort
}
before=$(mktemp); after=$(mktemp); trap 'rm -f "$before" "$after"' EXIT
snapshot >"$before"

dpkg -i "$deb" >/dev/null
status=0
for f in /usr/bin/verdaquin /usr/lib/systemd/user/verdaquin.service \
         /usr/lib/systemd/system/verdaquin-transparent@.service \
         /usr/share/man/man1/verdaquin.1.gz /usr/share/bash-completion/completions/verdaquin; do
    [ -e "$f" ] || { echo "package-check: $f is missing after install"; status=1; }
done
/usr/bin/verdaquin --version | grep -q "verdaquin 0.1.0" || { echo "package-check: the installed binary does not run"; status=1; }
man -l /usr/share/man/man1/verdaquin.1.gz >/dev/null 2>&1 || { echo "package-check: the man page does not render"; status=1; }
bash -c 'source /usr/share/bash-completion/completions/verdaquin && complete -p verdaquin' >/dev/null ||
    { echo "package-check: the completion does not load"; status=1; }

dpkg -r verdaquin >/dev/null
dpkg --purge verdaquin >/dev/null
snapshot >"$after"
if ! diff -u "$before" "$after"; then
    echo "package-check: installing and removing changed the files above"; status=1
fi
[ $status -eq 0 ] && echo "package-check: installed, checked, removed and purged; nothing left behind"
exit $status
