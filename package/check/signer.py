"""The zip's signature, checked against the zip's own qlookup.exe before any
tool sees it (signature.py owns the CMS checks), what it says printed; and,
after the rebuild, osslsigncode's own verdict on the chain."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from check import debian_root
from floor import pe_layout
from floor import tools
from floor.refusals import MAX_PROBLEMS, CannotCheck, NotTheRelease, bad_zip, shown, write_new


def certificate_facts(der):
    """Subject and thumbprints of a certificate (DER)."""
    with tempfile.NamedTemporaryFile("wb", suffix=".der") as certificate_file:
        certificate_file.write(der)
        certificate_file.flush()
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", certificate_file.name,
                                  "-noout", "-subject", "-nameopt", "RFC2253"],
                                 capture_output=True, text=True).stdout.partition("=")[2].strip()
    return {"subject": subject, "sha256": hashlib.sha256(der).hexdigest().upper(),
            "sha1": hashlib.sha1(der).hexdigest().upper()}


def anchors_of(cafile, tsa_cafile):
    """The anchors the signer must chain to, and the timestamp's authority."""
    return cafile or tools.SYSTEM_BUNDLE, tsa_cafile or cafile or tools.SYSTEM_BUNDLE


def signature_of(exe):
    """The DER of qlookup.exe's signature, or None when it is unsigned."""
    try:
        layout = pe_layout.Layout(exe)
    except pe_layout.PEError as error:
        raise bad_zip(f"qlookup.exe is not a PE file: {error}")
    try:
        return layout.signature()
    except pe_layout.PEError as error:
        raise NotTheRelease(f"qlookup.exe's signature is not in the form a release has: {error}")


def read_signature(exe, cafile, tsa_cafile):
    """The zip's signature checked, against the zip's own qlookup.exe: (DER
    or None, the signer's facts). The signer is named as vouched for only
    when that very certificate chains to the anchors (cafile, or the
    system's); a timestamp counts only when its signer chains, for time
    stamping, to tsa_cafile, cafile or the system's anchors."""
    der = signature_of(exe)
    if der is None:
        print("signature: none, the zip's qlookup.exe is not signed")
        return None, None
    from floor import signature  # asn1crypto and cryptography: only a signed exe needs them

    try:
        found = signature.examine(der, exe)
    except signature.NotOfThisFile as error:
        raise NotTheRelease(f"FAILED: the signature is not of this file: {error}")
    except signature.SignatureError as error:
        raise NotTheRelease(f"qlookup.exe's signature is not one a release has: {error}")
    anchors, tsa_anchors = anchors_of(cafile, tsa_cafile)
    stamped, stamp_reason = signature.timestamp_counts(found, tsa_anchors)
    # A timestamp that counts moves the time the certificate must be valid at.
    vouched, reason = signature.chains(found["signer"], found["chain"], anchors, "code signing",
                                       found["timestamp"]["time"] if stamped else None)
    facts = certificate_facts(found["signer"])
    facts.update(timestamped=stamped, stamp_reason=stamp_reason, vouched=vouched,
                 serial=signature.serial_number(found["signer"]))
    said_signer(found, facts, shown(anchors if cafile else "the system's trust anchors"), reason)
    tsa_named = shown(tsa_anchors if tsa_cafile or cafile else "the system's trust anchors")
    said_timestamp(found["timestamp"], stamped, stamp_reason, tsa_named)
    if cafile and not vouched:
        raise NotTheRelease(f"FAILED: its signature does not verify against {shown(cafile)}, which you named "
                            "with --cafile: its signer's certificate does not chain to it")
    if found["timestamp"] and not stamped and (cafile or tsa_cafile):
        raise NotTheRelease(f"FAILED: its timestamp's signer does not chain to {tsa_named}, which you named: "
                            "the timestamp is anyone's")
    return der, facts


def said_signer(found, facts, named, reason):
    """Who signed, and whether anybody vouches for the name."""
    if facts["vouched"]:
        print(f"signature: of this qlookup.exe, signed by {shown(facts['subject'])}, whose certificate "
              f"chains to {named}")
    else:
        print(f"signature: of this qlookup.exe, by a certificate that names itself "
              f"{shown(facts['subject'])}; that name is its own claim and nobody vouches for it: it does "
              f"not chain to {named} ({shown(reason)})")
    print(f"  certificate SHA-256 {facts['sha256']}")
    print(f"  certificate SHA-1   {facts['sha1']} (the thumbprint Windows shows)")
    for issuer in found["chain"][:MAX_PROBLEMS]:
        print(f"  issued by {shown(certificate_facts(issuer)['subject'])}")


def said_timestamp(stamp, stamped, stamp_reason, tsa_named):
    """Whether the signature outlives its certificate, and why."""
    if stamped:
        print(f"  timestamped, and the timestamp verifies: {stamp['time']:%Y-%m-%d %H:%M:%S} UTC, by "
              f"{shown(certificate_facts(stamp['signer'])['subject'])}, which chains to {tsa_named} for time "
              "stamping")
    elif stamp:
        print(f"  it holds a timestamp by {shown(certificate_facts(stamp['signer'])['subject'])} that does "
              f"not chain to {tsa_named} for time stamping ({shown(stamp_reason)}): it does not count, so "
              "the signature is valid only while the certificate is")
    else:
        print("  not timestamped: valid only while the certificate is")


def trust(check, work, root=None):
    """Whether the signature's chain verifies against --cafile (or the
    system's anchors), its timestamp's against --tsa-cafile (or --cafile's),
    on the zip's exe (the rebuilt one is the same bytes). osslsigncode must
    find the same signer as this check did. Where this system has no
    osslsigncode, the root's runs, on this system's anchors."""
    exe, cafile, tsa_cafile, facts = check.files["qlookup.exe"], check.args.cafile, check.args.tsa_cafile, check.facts
    anchors, tsa_anchors = anchors_of(cafile, tsa_cafile)
    if root is None or shutil.which("osslsigncode"):
        path = os.path.join(work, "checked.exe")
        write_new(path, exe)
        try:
            version = tools.osslsigncode_version("osslsigncode")
        except tools.ToolError as error:
            raise CannotCheck(str(error))
        result = subprocess.run(tools.verify_command("osslsigncode", version, path, anchors, tsa_anchors),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
    else:
        base = debian_root.INSIDE.lstrip("/")
        debian_root.write_file(root, f"{base}/checked.exe", exe)
        for name, bundle_path in (("anchors.pem", anchors), ("tsa-anchors.pem", tsa_anchors)):
            with open(bundle_path, "rb") as bundle:
                debian_root.write_file(root, f"{base}/{name}", bundle.read())
        said = debian_root.inside(root, ["osslsigncode", "--version"])
        version = tools.version_said(said.stdout + said.stderr) or tools.OLDEST_OSSLSIGNCODE
        result = debian_root.inside(root, tools.verify_command(
            "osslsigncode", version, f"{debian_root.INSIDE}/checked.exe", f"{debian_root.INSIDE}/anchors.pem",
            f"{debian_root.INSIDE}/tsa-anchors.pem"))
    said = result.stdout.split("Signer's certificate:", 1)[-1]
    serial = re.search(r"Signer #0:.*?Serial\s*:\s*([0-9A-Fa-f]+)", said, re.S)
    if serial and serial.group(1).upper().lstrip("0") != facts["serial"].lstrip("0"):
        raise NotTheRelease(f"FAILED: osslsigncode names another signer (serial {shown(serial.group(1))}) "
                            f"than the certificate that signed (serial {facts['serial']}): the signature is refused")
    return result.returncode == 0 and not tools.verdict_failed(result.stdout)


CLAIMED = (("subject", "signer"), ("sha256", "certificate's SHA-256 fingerprint"),
           ("sha1", "certificate's SHA-1 thumbprint"))


def check_claims(claims, facts):
    """README.txt claims of the signature no more than this check found: the
    signer it names is the certificate that signed, and "timestamped" only
    where the timestamp counts (signature.timestamp_counts)."""
    if facts is None:
        if claims:
            raise NotTheRelease("FAILED: README.txt names a signer, and qlookup.exe is not signed")
        return
    if claims is None:
        raise NotTheRelease("FAILED: README.txt says qlookup.exe is not signed, and it is")
    problems = [f"FAILED: README.txt's {what} is \"{shown(claims[key])}\"; the certificate that signed "
                f"has {shown(facts[key])}" for key, what in CLAIMED
                if claims.get(key) is not None and claims[key] != facts[key]]
    if claims.get("timestamped") and not facts["timestamped"]:
        problems.append("FAILED: README.txt says the signature is timestamped and stays valid after the "
                        f"certificate expires, but its timestamp does not count: {shown(facts['stamp_reason'])}")
    if problems:
        raise NotTheRelease(*problems)
