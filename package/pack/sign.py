"""Authenticode signing of qlookup.exe for the release zip (make_zip.py).

Signs with SHA-256 through osslsigncode, from a key on a PKCS#11 token (a
pkcs11: URI and the token's module) or from a key file (PEM or PKCS#12), with
the certificate chain from a PEM file; then verifies its own signature
against the given trust anchors. The signing time is the release's time, so
two signings of one build are the same bytes.

The PIN or password is a secret: it comes from the environment
(QLOOKUP_SIGN_PIN) and goes to osslsigncode and openssl on their standard
input only, never on a command line, into a file or into any output.

It works with osslsigncode 2.5 (Debian 12's own) and later: the PIN goes in
as -readpass /dev/stdin, which 2.5 reads as the file it names and 2.9 too
(only 2.9 knows "-readpass -"), and -ignore-cdp, which 2.8 brought, is given
only to versions that know it.

Each setting is checked before anything is signed, so that a bad one gets a
message that names it; what osslsigncode says itself follows the message.
"""
import base64
import calendar
import ctypes
import os
import struct
import subprocess
import tempfile
import time

from floor import tools
from floor.tools import verdict_failed, verify_command

PIN_VARIABLE = "QLOOKUP_SIGN_PIN"
SYSTEM_BUNDLE = tools.SYSTEM_BUNDLE
PROGRAM_NAME = "Google Search for Quorvane"


class SigningError(Exception):
    pass


def _run(command, pin=None):
    """Runs a tool; the PIN, when there is one, is its standard input."""
    try:
        return subprocess.run(command, input=(pin + "\n") if pin is not None else "",
                              capture_output=True, text=True)
    except OSError as error:
        raise SigningError(f"{command[0]} cannot be run: {error}")


def _told(result):
    """What a tool printed, indented, for after our own message."""
    lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    return "".join(f"\n    {line}" for line in lines[-12:])


def _openssl_date(text):
    """'Dec 16 16:14:13 2027 GMT' as seconds since 1970."""
    return calendar.timegm(time.strptime(text.strip(), "%b %d %H:%M:%S %Y %Z"))


def certificate(path):
    """The facts of the first certificate of a PEM file."""
    if not os.path.isfile(path):
        raise SigningError(f"QLOOKUP_SIGN_CERTS: {path} is not a file")
    result = _run(["openssl", "x509", "-in", path, "-noout", "-subject", "-nameopt", "RFC2253",
                   "-fingerprint", "-sha256", "-startdate", "-enddate", "-ext", "extendedKeyUsage"])
    if result.returncode != 0:
        raise SigningError(f"QLOOKUP_SIGN_CERTS: {path} holds no PEM certificate" + _told(result))
    facts = {"usages": ""}
    for line in result.stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "subject":
            facts["subject"] = value.strip()
        elif key.endswith("Fingerprint"):
            facts["sha256"] = value.replace(":", "").strip().upper()
        elif key == "notBefore":
            facts["not before"] = _openssl_date(value)
        elif key == "notAfter":
            facts["not after"] = _openssl_date(value)
        elif line.startswith("    "):
            facts["usages"] += line.strip()
    sha1 = _run(["openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha1"])
    facts["sha1"] = sha1.stdout.partition("=")[2].replace(":", "").strip().upper()
    return facts


def _check_certificate(facts, certs, now):
    if "Code Signing" not in facts["usages"]:
        raise SigningError(
            f"QLOOKUP_SIGN_CERTS: the certificate of {facts['subject']} ({certs}) is not for code "
            f"signing: its extended key usage is {facts['usages'] or 'missing'}, without Code Signing")
    if not facts["not before"] <= now <= facts["not after"]:
        valid = (f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime(facts['not before']))} to "
                 f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime(facts['not after']))} UTC")
        raise SigningError(f"QLOOKUP_SIGN_CERTS: the certificate of {facts['subject']} is not valid "
                           f"now: it is valid from {valid}")


def _check_chain(certs, cafile):
    result = _run(["openssl", "verify", "-CAfile", cafile, "-untrusted", certs, certs])
    if result.returncode != 0:
        raise SigningError(f"QLOOKUP_SIGN_CERTS: the chain in {certs} does not verify against the "
                           f"trust anchors in {cafile} (QLOOKUP_SIGN_CAFILE)" + _told(result))


def _is_pkcs12(path):
    # PEM may come after text: "openssl pkcs12 -nocerts" writes "Bag
    # Attributes" lines before the key. PKCS#12 is DER, with no PEM block.
    with open(path, "rb") as key:
        return b"-----BEGIN " not in key.read(1 << 20)


def _check_key_file(key, certs, facts, pin):
    """The key file opens with the PIN and belongs to the certificate."""
    if not os.path.isfile(key):
        raise SigningError(f"QLOOKUP_SIGN_KEY: {key} is neither a pkcs11: URI nor a file")
    if _is_pkcs12(key):
        result = _run(["openssl", "pkcs12", "-in", key, "-nokeys", "-clcerts", "-passin", "stdin"],
                      pin or "")
        if result.returncode != 0:
            raise SigningError(f"QLOOKUP_SIGN_KEY: the PKCS#12 file {key} does not open with the "
                               f"password in {PIN_VARIABLE}" + _told(result))
        with tempfile.NamedTemporaryFile("w", suffix=".pem") as own:
            own.write(result.stdout)
            own.flush()
            if certificate(own.name)["sha256"] != facts["sha256"]:
                raise SigningError(f"QLOOKUP_SIGN_KEY: the certificate in {key} is not the first "
                                   f"certificate of QLOOKUP_SIGN_CERTS ({facts['subject']})")
        return
    public = _run(["openssl", "pkey", "-in", key, "-pubout", "-passin", "stdin"], pin or "")
    if public.returncode != 0:
        raise SigningError(f"QLOOKUP_SIGN_KEY: the key file {key} does not open with the password "
                           f"in {PIN_VARIABLE} (wrong password?)" + _told(public))
    expected = _run(["openssl", "x509", "-in", certs, "-noout", "-pubkey"])
    if public.stdout.strip() != expected.stdout.strip():
        raise SigningError(f"QLOOKUP_SIGN_KEY: the key in {key} does not match the certificate of "
                           f"{facts['subject']} in QLOOKUP_SIGN_CERTS")


def _check_module(module):
    if not module:
        raise SigningError("QLOOKUP_SIGN_KEY is a pkcs11: URI, so QLOOKUP_SIGN_PKCS11_MODULE must "
                           "name the token's PKCS#11 module")
    try:
        ctypes.CDLL(module)
    except OSError as error:
        raise SigningError(f"QLOOKUP_SIGN_PKCS11_MODULE: the PKCS#11 module {module} does not "
                           f"load: {error}")


def osslsigncode_version(osslsigncode):
    """(major, minor) of an osslsigncode; refuses one too old to sign with."""
    try:
        return tools.osslsigncode_version(osslsigncode)
    except tools.ToolError as error:
        raise SigningError(str(error))


def _signing_failed(result, key):
    said = result.stdout + result.stderr
    if "PIN incorrect" in said or "CKR_PIN" in said:
        reason = f"the token refused the PIN in {PIN_VARIABLE}"
    elif "Login failed" in said:
        reason = f"the token refused the log-in (is {PIN_VARIABLE} set?)"
    elif "consistency of a private key" in said:
        reason = "the key does not match the certificate in QLOOKUP_SIGN_CERTS"
    elif "was not found" in said or "Failed to load private key" in said:
        reason = f"the token holds no private key at {key}"
    elif "Wrong password" in said:
        reason = f"the key file does not open with the password in {PIN_VARIABLE}"
    else:
        reason = "osslsigncode failed"
    return SigningError(f"qlookup.exe was not signed: {reason}" + _told(result))


def sign(exe, out, settings, signing_time, osslsigncode="osslsigncode", now=None):
    """Signs exe into out and verifies it; returns the signer's facts.

    settings: key, pkcs11_module, certs, cafile, timestamp_url (the cache
    variables; empty strings where unset)."""
    now = time.time() if now is None else now
    version = osslsigncode_version(osslsigncode)
    pin = os.environ.get(PIN_VARIABLE)
    key, certs = settings["key"], settings["certs"]
    cafile = settings["cafile"] or SYSTEM_BUNDLE
    if not certs:
        raise SigningError("QLOOKUP_SIGN_KEY is set, so QLOOKUP_SIGN_CERTS must name the "
                           "certificate chain (PEM, the signer's own certificate first)")
    if not os.path.isfile(cafile):
        raise SigningError(f"QLOOKUP_SIGN_CAFILE: {cafile} is not a file")
    facts = certificate(certs)
    _check_certificate(facts, certs, now)
    _check_chain(certs, cafile)

    command = [osslsigncode, "sign", "-h", "sha256", "-n", PROGRAM_NAME,
               "-time", str(signing_time)]
    if key.startswith("pkcs11:"):
        _check_module(settings["pkcs11_module"])
        command += ["-pkcs11module", settings["pkcs11_module"], "-certs", certs, "-key", key]
    else:
        _check_key_file(key, certs, facts, pin)
        if _is_pkcs12(key):
            command += ["-pkcs12", key]
        else:
            command += ["-certs", certs, "-key", key]
    if pin is not None:
        command += ["-readpass", "/dev/stdin"]  # the PIN comes on standard input
    if settings["timestamp_url"]:
        command += ["-ts", settings["timestamp_url"]]
    if os.path.exists(out):
        os.remove(out)
    result = _run(command + ["-in", exe, "-out", out], pin)
    if result.returncode != 0 or not os.path.isfile(out):
        if os.path.exists(out):
            os.remove(out)
        raise _signing_failed(result, key)

    checked = _run(verify_command(osslsigncode, version, out, cafile))
    if checked.returncode != 0 or verdict_failed(checked.stdout):
        os.remove(out)
        raise SigningError(f"the signed qlookup.exe does not verify against {cafile}" + _told(checked))
    try:
        facts["timestamped"] = _timestamped(out, cafile, checked.stdout)
    except SigningError:
        os.remove(out)
        raise
    return facts


def _timestamped(signed_exe, cafile, said):
    """What README.txt says of the timestamp: signature.timestamp_counts'
    answer, the one the check reads it by. Where this Python has no
    asn1crypto (signing needs none), osslsigncode's own check against cafile
    (said) answers, as before; verify-release refuses a README.txt whose
    claim its own answer does not bear out."""
    from floor import pe_layout
    try:
        from floor import signature  # asn1crypto: only a signed exe needs it
    except ImportError:
        return "Timestamp is not available" not in said

    with open(signed_exe, "rb") as signed:
        data = signed.read()
    try:
        return signature.timestamp_counts(signature.examine(pe_layout.Layout(data).signature(), data),
                                          cafile)[0]
    except (signature.SignatureError, pe_layout.PEError) as error:
        raise SigningError(f"the signed qlookup.exe's signature cannot be read back: {error}")


def attach(exe, out, signature_path, osslsigncode="osslsigncode", cafile=""):
    """Puts a detached signature (PKCS#7, DER) on exe as out, as a release
    had it; returns its signer's facts, read from the signature itself.
    The signature is checked (signature.py) before osslsigncode sees it;
    it is timestamped when its timestamp chains to cafile (the system's
    anchors when empty) for time stamping, as signature.timestamp_counts
    says."""
    from floor import pe_layout
    from floor import signature  # asn1crypto: only this path needs it

    osslsigncode_version(osslsigncode)
    with open(signature_path, "rb") as detached:
        der = detached.read()
    with open(exe, "rb") as unsigned:
        exe_bytes = unsigned.read()
    try:
        # Only a signature made over this very file names its signer.
        certificate_der, timestamped, _ = signature.check(der, exe_bytes, cafile or SYSTEM_BUNDLE)
    except signature.SignatureError as error:
        raise SigningError(f"the signature in {signature_path} is not one to attach: {error}")
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as pem:
        body = base64.encodebytes(certificate_der).decode("ascii")
        pem.write(f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n")
        pem.flush()
        facts = certificate(pem.name)
    facts["timestamped"] = timestamped
    # osslsigncode 2.9 reads the signature as DER; 2.5 reads the
    # WIN_CERTIFICATE that its extract-signature writes, and refuses DER.
    padded = der + b"\0" * (-len(der) % 8)
    forms = (der, struct.pack("<IHH", 8 + len(padded), pe_layout.WIN_CERT_REVISION_2_0,
                              pe_layout.WIN_CERT_TYPE_PKCS_SIGNED_DATA) + padded)
    told = ""
    with tempfile.TemporaryDirectory() as work:
        for number, form in enumerate(forms):
            sigin = os.path.join(work, f"signature-{number}")
            with open(sigin, "wb") as out_file:
                out_file.write(form)
            if os.path.exists(out):
                os.remove(out)
            # It verifies the chain against the system's anchors too and says
            # so in its exit status; what counts is that it put these bytes on.
            result = _run([osslsigncode, "attach-signature", "-sigin", sigin, "-in", exe, "-out", out])
            try:
                with open(out, "rb") as signed:
                    if pe_layout.Layout(signed.read()).signature() == der:
                        return facts
            except (OSError, pe_layout.PEError):
                pass
            told += _told(result)
    if os.path.exists(out):
        os.remove(out)
    raise SigningError("osslsigncode did not put the signature on qlookup.exe" + told)
