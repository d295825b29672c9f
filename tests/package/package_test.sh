#!/usr/bin/env bash
# Builds the Debian package of the build tree $1 into a folder of its own and checks it (KELVANE.COM,
# $3, where the build makes it):
# lintian finds no error and no warning; it holds what the README says an install puts where, the
# programs stripped, KELVANE.COM as built; its Depends are those dpkg-shlibdeps finds, where dpkg-dev is installed; it
# installs into and is removed from an empty root cleanly. The same files come from
# "cmake --install --strip". An optimised build ($2, the build type) has no program that lintian
# finds without hardening. Exit status 77 is a skip, for a tool that is not installed.
set -euo pipefail
build=$1
config=$2
com=${3-}

for tool in cpack dpkg dpkg-deb file lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (Debian packages cmake, dpkg, file, lintian)"
        exit 77
    fi
done

work=$(mktemp -d /tmp/kelvane-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/kelvane_*.deb)
[ -f "$deb" ] || fail "cpack made no package"

lintian --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian.log" || true
! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
# An optimised build is hardened throughout; a debug build has no _FORTIFY_SOURCE.
case $config in
Release | RelWithDebInfo | MinSizeRel)
    ! grep -q ' hardening-' "$work/lintian.log" || fail "lintian finds programs without hardening" ;;
esac

expected="usr/bin/cm17a-monitor
usr/bin/kelvane
usr/share/doc/kelvane/changelog.gz
usr/share/doc/kelvane/copyright
usr/share/doc/kelvane/examples/60-cm17a.rules
usr/share/doc/kelvane/examples/house.def
usr/share/doc/kelvane/examples/kelvane.conf
usr/share/doc/kelvane/examples/lamps-off.service
usr/share/doc/kelvane/examples/lamps-off.timer
usr/share/doc/kelvane/examples/mosquitto-realtime.conf
usr/share/kelvane/dosbox.conf
usr/share/kelvane/kelvane.gtkw
usr/share/libsigrokdecode/decoders/cm17a/__init__.py
usr/share/libsigrokdecode/decoders/cm17a/pd.py
usr/share/man/man1/cm17a-monitor.1.gz
usr/share/man/man1/kelvane.1.gz"
# The DOS program, where the build makes it.
if [ -f "$com" ]; then
    expected=$(printf '%s\n' "$expected" usr/share/kelvane/dos/KELVANE.COM | sort)
fi
# The MQTT bridge, its manual page and its service, where the build makes it.
bridge=$build/src/mqtt/kelvane-mqtt
if [ -f "$bridge" ]; then
    expected=$(printf '%s\n' "$expected" usr/bin/kelvane-mqtt usr/share/man/man1/kelvane-mqtt.1.gz \
        usr/lib/systemd/system/kelvane-mqtt@.service | sort)
fi
# Files that later changes add (such as a completion script) are fine; these must be there.
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
missing=$(comm -23 <(echo "$expected") <(echo "$files"))
[ -z "$missing" ] || fail "the package lacks: $missing"

mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
for program in "$work"/unpacked/usr/bin/*; do
    file "$program" | grep -q ', stripped' || fail "$program is not stripped"
done
if [ -f "$com" ]; then
    cmp -s "$com" "$work/unpacked/usr/share/kelvane/dos/KELVANE.COM" || fail "the package's KELVANE.COM is not the build's"
fi

arch=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package has no Depends"
if command -v dpkg-shlibdeps >/dev/null; then
    mkdir "$work/unpacked/debian"
    touch "$work/unpacked/debian/control"
    programs=(-e usr/bin/kelvane -e usr/bin/cm17a-monitor)
    [ ! -f "$bridge" ] || programs+=(-e usr/bin/kelvane-mqtt)
    found=$(cd "$work/unpacked" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${programs[@]}" 2>/dev/null)
    [ "shlibs:Depends=$depends" = "$found" ] || fail "Depends: $depends, but dpkg-shlibdeps finds ${found#*=}"
else
    echo "dpkg-shlibdeps is not installed (Debian package dpkg-dev): Depends not compared"
fi

# Install into an empty root of its own (no maintainer scripts run), run the program, remove it.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# dpkg wants ldconfig and start-stop-daemon in the PATH, which for a user other than root lacks /sbin.
dpkg_root() { PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --log=/dev/null --force-depends --force-not-root "$@"; }
# A cross build's package goes into a root that takes its architecture as a foreign one, as multiarch
# does; its programs run through qemu-user, where binfmt_misc knows it.
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg_root --add-architecture "$arch"
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' kelvane | grep -qx 'install ok installed' \
    || fail "dpkg does not list the package as installed"
for file in $expected; do
    [ -f "$root/$file" ] || fail "dpkg did not install $file"
done
"$root/usr/bin/kelvane" | grep -q '^kelvane version 1.3$' || fail "the installed kelvane does not run"
dpkg_root --purge kelvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
left=$(find "$root" -mindepth 1 -not -path "$root/var/lib/dpkg*" -not -path "$root/var" -not -path "$root/var/lib")
[ -z "$left" ] || fail "removing the package left: $left"

# An install from the build tree puts the same files under its prefix, stripped.
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./|usr/|' | sort)
[ "$installed" = "$files" ] || fail "cmake --install puts other files than the package: $installed"
for program in "$work"/prefix/bin/*; do
    file "$program" | grep -q ', stripped' || fail "the installed $program is not stripped"
done
echo "package $(basename "$deb"): lintian clean, installs and removes cleanly; Depends: $depends"
