#!/usr/bin/env bash
# Makes the Debian package from a build tree and checks it as a user gets it: its files, its control
# fields, notices and desktop entry, what lintian says of it (where lintian is installed), that the
# program it holds trusts only the public root certificates, and that it starts on its own, shows
# its window and closes. Then checks that `cmake --install` lays out the same files. Needs a display
# (xvfb-run).
#
# usage: check_package.sh <build dir> <wm_delete_window helper>
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <build dir> <wm_delete_window helper>" >&2
    exit 2
fi
build=$(realpath "$1")
close_window=$(realpath "$2")

NAME=vexa-qn
VERSION=0.1.6
DESCRIPTION="Quorvel - aplikacja desktopowa"
ENTRY=usr/share/applications/pl.quorvel.desktop.desktop
DOC=usr/share/doc/$NAME
ICON_NAME=pl.quorvel.desktop
# Seconds allowed for the window to appear and for the program to end once asked to close.
WAIT=60

expected_files() {
    printf '%s\n' usr/bin/quorvel "$ENTRY" "$DOC/copyright" "$DOC/changelog.gz" \
        usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/$ICON_NAME.png | sort
}

work=$(mktemp -d)
program=
cleanup() {
    if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
        kill "$program" 2>/dev/null
        wait "$program" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The value of one key in the desktop entry's main group.
entry_value() { # <entry file> <key>
    sed -n '/^\[Desktop Entry\]/,/^\[/{s/^'"$2"'=//p}' "$1" | head -1
}

echo "== the package"
if ! (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not make the package" >&2
    exit 1
fi
arch=$(dpkg --print-architecture)
deb="$work/package/${NAME}_${VERSION}_${arch}.deb"
if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb"); cpack made: $(cd "$work/package" && ls ./*.deb 2>/dev/null)"
    exit 1
fi

listed=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {sub(/^\.\//, "", $6); print $6}' | sort)
diff <(expected_files) <(echo "$listed") >"$work/files.diff" ||
    fail "the package's files differ from the expected ones (< expected, > packed):
$(cat "$work/files.diff")"

for field in "Package=$NAME" "Version=$VERSION" "Architecture=$arch"; do
    key=${field%%=*}
    value=$(dpkg-deb -f "$deb" "$key")
    [ "$value" = "${field#*=}" ] || fail "control field $key is \"$value\", not \"${field#*=}\""
done
# The description: the summary line, then the longer text on lines of its own.
description=$(dpkg-deb -f "$deb" Description)
[ "$(head -1 <<<"$description")" = "$DESCRIPTION" ] ||
    fail "the description's summary is \"$(head -1 <<<"$description")\", not \"$DESCRIPTION\""
[ -n "$(tail -n +2 <<<"$description" | tr -d ' .\n')" ] || fail "the package has no extended description"
# Someone to write to: a name and an address in angle brackets.
grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$' <<<"$(dpkg-deb -f "$deb" Maintainer)" ||
    fail "the maintainer \"$(dpkg-deb -f "$deb" Maintainer)\" has no address"
# Depends, as bare package names: what the binary links to, and the opener.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *//; s/[ (].*//')
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 xdg-utils; do
    grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(dpkg-deb -f "$deb" Depends)"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
entry="$root/$ENTRY"
copyright="$root/$DOC/copyright"
if [ -f "$copyright" ]; then
    # Machine-readable: the format line first, the project's own copyright line, and the root
    # certificates' source and licence.
    [ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$DOC/copyright does not open with the machine-readable format line"
    grep -qE '^Copyright: [0-9]{4}(-[0-9]{4})? Quorvel$' "$copyright" ||
        fail "$DOC/copyright lacks the project's own copyright line"
    grep -qx 'License: MPL-2.0' "$copyright" && grep -qF /usr/share/ca-certificates/mozilla "$copyright" ||
        fail "$DOC/copyright does not name the root certificates' source and licence"
fi
if [ -f "$root/$DOC/changelog.gz" ]; then
    gzip -dc "$root/$DOC/changelog.gz" | head -1 | grep -qF "$NAME ($VERSION)" ||
        fail "$DOC/changelog.gz does not open with $NAME ($VERSION)"
fi
if [ -f "$entry" ]; then
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the desktop entry"
    for pair in "Name=Quorvel" "Comment=$DESCRIPTION" "Icon=$ICON_NAME" "Type=Application"; do
        value=$(entry_value "$entry" "${pair%%=*}")
        [ "$value" = "${pair#*=}" ] || fail "desktop entry: ${pair%%=*} is \"$value\", not \"${pair#*=}\""
    done
    exec_program=$(entry_value "$entry" Exec | cut -d' ' -f1)
    [ -x "$root/usr/bin/$exec_program" ] || fail "desktop entry: Exec \"$exec_program\" is not in usr/bin"
fi
for size in 32 128 256; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$ICON_NAME.png"
    [ -f "$icon" ] || continue
    file -b "$icon" | grep -q "^PNG image data, $size x $size," ||
        fail "icon ${size}x$size is $(file -b "$icon")"
done

if command -v lintian >/dev/null; then
    echo "== lintian"
    # Errors fail the check; warnings and notes are shown.
    lintian --fail-on error "$deb" 2>&1 || fail "lintian reports errors"
else
    echo "== lintian is not installed: the package's policy checks are skipped"
fi

echo "== the packaged program trusts only the public root certificates"
python3 "$(dirname "$0")/check_roots.py" "$root/usr/bin/quorvel" || fail "the program's root certificates"

echo "== the packaged program starts on its own"
# Everything the program needs is inside it, and it ships stripped: it names no folder of the
# source or build tree, not even in debugging information.
source_tree=$(realpath "$(dirname "$0")/../..")
for tree in "$source_tree" "$build"; do
    ! grep -qF "$tree" "$root/usr/bin/quorvel" || fail "usr/bin/quorvel names the build machine's $tree"
done
# A fresh user: an empty home, a private runtime folder, no session bus, and a working folder
# outside the source and build trees.
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
(
    cd "$work" &&
        exec env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
            HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
            DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
            "$root/usr/bin/quorvel"
) >"$work/program.log" 2>&1 &
program=$!
window=
for _ in $(seq $((WAIT * 10))); do
    window=$(xdotool search --onlyvisible --pid "$program" --name '^Quorvel$' 2>/dev/null | head -1)
    [ -z "$window" ] && kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$window" ]; then
    fail "no window \"Quorvel\"; the program $(kill -0 "$program" 2>/dev/null && echo "is still running" ||
        echo "ended") and said:
$(cat "$work/program.log")"
else
    # Docks group the window with its launcher by the window's class, which StartupWMClass names,
    # or by its instance name (the application identifier, also its app id under Wayland), which
    # names the desktop entry's file.
    wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = //p')
    instance=$(sed -E 's/^"([^"]*)", .*/\1/' <<<"$wm_class")
    class=$(sed -E 's/.*, "([^"]*)"$/\1/' <<<"$wm_class")
    startup_class=$(entry_value "$entry" StartupWMClass)
    [ "$startup_class" = "$class" ] ||
        fail "desktop entry: StartupWMClass \"$startup_class\" is not the window's class ($wm_class)"
    [ "$(basename "$ENTRY")" = "$instance.desktop" ] ||
        fail "the desktop entry's file $(basename "$ENTRY") is not named after the window's instance ($wm_class)"

    "$close_window" "$window"
    for _ in $(seq $((WAIT * 10))); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$program" 2>/dev/null; then
        fail "the program did not end within $WAIT s of its window being closed"
    else
        wait "$program"
        status=$?
        [ "$status" -eq 0 ] || fail "the program ended with status $status; it said:
$(cat "$work/program.log")"
    fi
fi

echo "== cmake --install lays out the same files"
if cmake --install "$build" --prefix "$work/prefix/usr" >"$work/install.log" 2>&1; then
    installed=$(cd "$work/prefix" && find . -type f -printf '%P\n' | sort)
    diff <(expected_files) <(echo "$installed") >"$work/install.diff" ||
        fail "cmake --install laid out other files (< expected, > installed):
$(cat "$work/install.diff")"
    for file in "$ENTRY" "$DOC/copyright" "$DOC/changelog.gz" \
        usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/$ICON_NAME.png; do
        [ -f "$work/prefix/$file" ] && [ -f "$root/$file" ] || continue
        cmp -s "$work/prefix/$file" "$root/$file" || fail "$file differs between the install and the package"
    done
else
    cat "$work/install.log" >&2
    fail "cmake --install failed"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the package is complete"
