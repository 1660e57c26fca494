#!/usr/bin/env python3
"""Checks the root certificates built into a program: they are the public set, all of it, and none
that an administrator added to the machine's own trust store.

The program carries its roots as a PEM bundle (see host/src/fetch), so every certificate in it is
found as PEM text, stripped or not. Certificates are compared by the SHA-256 digest of their DER
form, so a file's name, line ends or comments change nothing.

usage: check_roots.py <program> [--public <folder>] [--local <folder>]
"""

import argparse
import base64
import binascii
import hashlib
import os
import re
import subprocess
import sys

# The Mozilla set as Debian's ca-certificates package ships it, one certificate a file.
PUBLIC = "/usr/share/ca-certificates/mozilla"
# Where an administrator puts the authorities of their own (update-ca-certificates(8)); they end up
# in the system bundle /etc/ssl/certs/ca-certificates.crt beside the public ones.
LOCAL = "/usr/local/share/ca-certificates"

PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n([A-Za-z0-9+/=\r\n]*?)-----END CERTIFICATE-----")


def certificates(data):
    """The certificates of a text or binary: (digest, PEM text) in the order they stand."""
    found = []
    for match in PEM.finditer(data):
        try:
            der = base64.b64decode(re.sub(rb"\s", b"", match.group(1)), validate=True)
        except binascii.Error:
            der = b""
        found.append((hashlib.sha256(der).hexdigest(), match.group(0).decode("ascii")))
    return found


def folder_certificates(folder, recursive):
    """Digest -> file for every certificate in the *.crt files of a folder."""
    found = {}
    if not os.path.isdir(folder):
        return found
    if recursive:
        files = [os.path.join(top, name) for top, _, names in os.walk(folder, followlinks=True) for name in names]
    else:
        files = [os.path.join(folder, name) for name in os.listdir(folder)]
    for path in sorted(files):
        if path.endswith(".crt") and os.path.isfile(path):
            with open(path, "rb") as file:
                for digest, _ in certificates(file.read()):
                    found.setdefault(digest, path)
    return found


def subject(pem):
    """The certificate's subject, as openssl writes it, to name it in a failure."""
    result = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253"],
                            input=pem, capture_output=True, text=True, check=False)
    return result.stdout.strip() or "an unreadable certificate"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--public", default=PUBLIC, help="the public set, one PEM file a certificate")
    parser.add_argument("--local", default=LOCAL, help="the machine's locally added authorities")
    args = parser.parse_args()

    with open(args.program, "rb") as file:
        carried = certificates(file.read())
    public = folder_certificates(args.public, recursive=False)
    local = folder_certificates(args.local, recursive=True)

    failures = []
    if not public:
        failures.append(f"no public root certificates in {args.public}")
    if not carried:
        failures.append(f"{args.program} carries no root certificates")
    carried_digests = set()
    for digest, pem in carried:
        carried_digests.add(digest)
        if digest in public:
            continue
        if digest in local:
            failures.append(f"{args.program} carries a locally added certificate ({local[digest]}): {subject(pem)}")
        else:
            failures.append(f"{args.program} carries a certificate outside the public set: {subject(pem)}")
    for digest, path in sorted(public.items(), key=lambda item: item[1]):
        if digest not in carried_digests:
            failures.append(f"{args.program} lacks the public root certificate {path}")

    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"{len(carried)} root certificates, the public set of {args.public} and nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
