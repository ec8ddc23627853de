"""The tools of this system that the packer and the checker both run:
osslsigncode, to check a signature, and dpkg, for an installed package's
version. Neither the packer nor the checker is imported by the other; both
stand on this."""
import re
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
OLDEST_OSSLSIGNCODE = (2, 5)


class ToolError(Exception):
    pass


def version_said(said):
    """(major, minor) from what "osslsigncode --version" printed; None when
    it names no version."""
    found = re.match(r"osslsigncode (\d+)\.(\d+)", said.strip())
    return (int(found.group(1)), int(found.group(2))) if found else None


def osslsigncode_version(osslsigncode):
    """(major, minor) of an osslsigncode; refuses one too old (Debian 12's
    2.5 is the oldest that does what the release asks of it)."""
    try:
        result = subprocess.run([osslsigncode, "--version"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
    except OSError as error:
        raise ToolError(f"{osslsigncode} cannot be run: {error}")
    said = (result.stdout + result.stderr).strip()
    version = version_said(said)
    if version is None:
        first = said.splitlines()[0] if said else "nothing"
        raise ToolError(f"{osslsigncode} does not say which osslsigncode it is: "
                        f"\"--version\" printed {first!r}")
    if version < OLDEST_OSSLSIGNCODE:
        raise ToolError(
            f"{osslsigncode} is osslsigncode {version[0]}.{version[1]}; signing needs "
            f"{OLDEST_OSSLSIGNCODE[0]}.{OLDEST_OSSLSIGNCODE[1]} or later (Debian 12 has 2.5)")
    return version


def verify_command(osslsigncode, version, exe, cafile, tsa_cafile=None):
    """osslsigncode's check of exe's signature against the trust anchors in
    cafile, and of its timestamp against tsa_cafile (cafile's when None),
    with no CRL fetched from the network."""
    command = [osslsigncode, "verify", "-in", exe, "-CAfile", cafile, "-TSA-CAfile", tsa_cafile or cafile]
    return command + (["-ignore-cdp"] if version >= (2, 8) else [])


def verdict_failed(output):
    """Whether osslsigncode's verify output has a "failed" verdict line: a
    timestamp whose authority does not chain is one, with exit status 0."""
    return re.search(r"verification: failed", output) is not None


def installed_version(package):
    """A Debian package's installed version; empty when it is not installed."""
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""
