#!/usr/bin/env bash
# Shows that check_roots.py tells a program that trusts only the public set from one that also
# trusts an authority added to the machine. A throwaway authority is installed the way an
# administrator would, by update-ca-certificates, but into a copy of the trust store in a temporary
# folder: the machine's own store is only read, and nothing of the test outlives it.
#
# usage: check_roots_test.sh <program> <C compiler>
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <program> <C compiler>" >&2
    exit 2
fi
program=$1
cc=$2
check="$(dirname "$0")/check_roots.py"
public=/usr/share/ca-certificates/mozilla

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The throwaway authority, as a company's interception proxy would have it installed.
mkdir -p "$work/local/company" "$work/etc" "$work/tmp"
subject="Quorvel throwaway interception CA"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$subject" \
    -keyout "$work/throwaway.key" -out "$work/local/company/interception.crt" 2>"$work/openssl.log" || {
    cat "$work/openssl.log" >&2
    exit 1
}
cp /etc/ca-certificates.conf "$work/ca-certificates.conf" 2>/dev/null || : >"$work/ca-certificates.conf"
TMPDIR="$work/tmp" update-ca-certificates --certsconf "$work/ca-certificates.conf" \
    --localcertsdir "$work/local" --etccertsdir "$work/etc" --hooksdir "$work/no-hooks" \
    >"$work/update.log" 2>&1 || {
    cat "$work/update.log" >&2
    exit 1
}
system_bundle="$work/etc/ca-certificates.crt"
grep -qF "$(sed -n 2p "$work/local/company/interception.crt")" "$system_bundle" ||
    fail "update-ca-certificates did not put the throwaway authority into $system_bundle"

# A program that embeds a PEM bundle the way the host does (an .incbin into read-only data).
embed() { # <bundle> <program>
    printf '\t.section .rodata\n\t.incbin "%s"\n\t.byte 0\n\t.section .note.GNU-stack,"",@progbits\n' "$1" \
        >"$2.s"
    printf 'int main(void) { return 0; }\n' >"$2.c"
    "$cc" "$2.c" "$2.s" -o "$2" || fail "cannot build $2"
}
# The system bundle, as a build that embedded /etc/ssl/certs/ca-certificates.crt would carry it.
embed "$system_bundle" "$work/system-bundle"
# One public certificate only.
first_public=$(find "$public" -maxdepth 1 -name '*.crt' | LC_ALL=C sort | head -1)
embed "$first_public" "$work/one-public"
: >"$work/empty.pem"
embed "$work/empty.pem" "$work/no-roots"
mkdir -p "$work/no-local"

# program | local folder | expected status | a text the report must hold
rows=(
    "$program|$work/local|0|the public set"
    "$program|/usr/local/share/ca-certificates|0|the public set"
    "$work/system-bundle|$work/local|1|carries a locally added certificate ($work/local/company/interception.crt): subject=CN=$subject"
    "$work/system-bundle|$work/no-local|1|carries a certificate outside the public set: subject=CN=$subject"
    "$work/one-public|$work/local|1|lacks the public root certificate"
    "$work/no-roots|$work/local|1|carries no root certificates"
)
for row in "${rows[@]}"; do
    IFS='|' read -r candidate local expected text <<<"$row"
    python3 "$check" "$candidate" --local "$local" >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" "$work/out"; then
        fail "check_roots.py $candidate --local $local: status $status (expected $expected), said:
$(cat "$work/out")"
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the root certificate check tells the public set from a locally added authority"
