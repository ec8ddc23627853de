#!/usr/bin/env python3
"""A release signature's checks, in-process, on a small PE file built here
and signed with keys made here (openssl, osslsigncode): what holds, and
each way an attacker with keys of their own can dress a signature up.

    signature_test.py SOURCE_DIR

The expected outcomes are the rules a release's signature follows
(RFC 5280 for names and chains, RFC 3161 for timestamps, what signing
writes), never a value of the code under test.
"""
import contextlib
import datetime
import hashlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from asn1crypto import cms, core, crl, x509
from cryptography import x509 as cx509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from floor import pe_layout  # noqa: E402
from floor import refusals  # noqa: E402
from floor import signature  # noqa: E402
from check import signer  # noqa: E402
from tsa_server import CONFIG as TSA_CONFIG  # noqa: E402  (the test TSA's own settings)

WORK = None  # the test's folder, made by setUpModule and removed by tearDownModule
START = datetime.datetime(2020, 1, 1)
END = datetime.datetime(2040, 1, 1)
SIGNING_TIME = 1772366400  # 2026-03-01


def path(name):
    return os.path.join(WORK, name)


def tool(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} failed: {result.stdout}{result.stderr}")
    return result


class Key:
    """A key and its certificate, written as PEM files named NAME."""

    def __init__(self, name, subject, issuer=None, ca=False, usages=(ExtendedKeyUsageOID.CODE_SIGNING,),
                 key_usage="digitalSignature", kind="rsa2048", serial=None, eku_critical=False,
                 extra_extension=None):
        self.name = name
        self.key = {"rsa2048": lambda: rsa.generate_private_key(65537, 2048),
                    "rsa4096": lambda: rsa.generate_private_key(65537, 4096),
                    "p256": lambda: ec.generate_private_key(ec.SECP256R1())}[kind]()
        self.subject = cx509.Name([cx509.NameAttribute(NameOID.COMMON_NAME, subject)])
        signer = issuer or self
        builder = (cx509.CertificateBuilder().subject_name(self.subject)
                   .issuer_name(signer.subject).public_key(self.key.public_key())
                   .serial_number(serial or cx509.random_serial_number())
                   .not_valid_before(START).not_valid_after(END)
                   .add_extension(cx509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if usages is not None:
            builder = builder.add_extension(cx509.ExtendedKeyUsage(list(usages)), critical=eku_critical)
        if key_usage:
            flags = dict.fromkeys(("digital_signature", "content_commitment", "key_encipherment",
                                   "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign",
                                   "encipher_only", "decipher_only"), False)
            for usage in key_usage.split(","):
                flags[{"digitalSignature": "digital_signature", "keyEncipherment": "key_encipherment",
                       "keyCertSign": "key_cert_sign", "cRLSign": "crl_sign"}[usage]] = True
            builder = builder.add_extension(cx509.KeyUsage(**flags), critical=True)
        if extra_extension is not None:
            builder = builder.add_extension(cx509.UnrecognizedExtension(
                cx509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), extra_extension), critical=False)
        self.certificate = builder.sign(signer.key, hashes.SHA256())
        with open(path(f"{name}.key"), "wb") as out:
            out.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
        with open(path(f"{name}.pem"), "wb") as out:
            out.write(self.certificate.public_bytes(serialization.Encoding.PEM))

    def der(self):
        return self.certificate.public_bytes(serialization.Encoding.DER)


def chain_file(name, *keys):
    with open(path(name), "wb") as out:
        for key in keys:
            out.write(key.certificate.public_bytes(serialization.Encoding.PEM))
    return path(name)


def timestamped(exe, tsa, tsa_chain):
    """EXE's signature with an RFC 3161 token from tsa (openssl ts, as a
    timestamp server answers) over its signer's signature value, added as
    signing tools add it."""
    der = der_of(exe)
    info = cms.ContentInfo.load(der)
    signer = info["content"]["signer_infos"][0]
    with open(path("value.bin"), "wb") as out:
        out.write(signer["signature"].native)
    with open(path("tsa.cnf"), "w") as out:
        out.write(TSA_CONFIG.format(serial=path("tsa-serial")))
    with open(path("tsa-serial"), "w") as out:
        out.write("01\n")
    tool("openssl", "ts", "-query", "-data", path("value.bin"), "-sha256", "-cert", "-out", path("q.tsq"))
    tool("openssl", "ts", "-reply", "-config", path("tsa.cnf"), "-queryfile", path("q.tsq"),
         "-signer", path(f"{tsa.name}.pem"), "-inkey", path(f"{tsa.name}.key"), "-chain", tsa_chain,
         "-token_out", "-out", path("token.der"))
    with open(path("token.der"), "rb") as token:
        token_info = cms.ContentInfo.load(token.read())
    signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({
        "type": "1.3.6.1.4.1.311.3.3.1", "values": [token_info]})])
    # Only what changed is encoded again: the rest keeps its bytes (and a
    # forced dump of the whole parses it all, which takes minutes).
    return info.dump()


def sign(name, signer, chain, digest="sha256"):
    """The test exe signed by signer with chain (a PEM file); its bytes."""
    out = path(f"{name}.exe")
    if os.path.exists(out):
        os.remove(out)
    tool("osslsigncode", "sign", "-h", digest, "-n", "qlookup test", "-time", str(SIGNING_TIME),
         "-certs", chain, "-key", path(f"{signer.name}.key"), "-in", EXE, "-out", out)
    with open(out, "rb") as signed:
        return signed.read()


def der_of(exe):
    return pe_layout.Layout(exe).signature()


def edited(der, edit):
    info = cms.ContentInfo.load(der)
    edit(info["content"])
    return info.dump()


def setUpModule():
    global WORK, EXE, CA, CA_PEM, SIGNER, CHAIN, TSA, TSA_CHAIN, GENUINE, GENUINE_DER, UNSIGNED
    WORK = tempfile.mkdtemp(prefix="qlookup-signature-test-")
    with open(path("t.c"), "w") as source:
        source.write("int main(void) { return 0; }\n")
    EXE = path("t.exe")
    tool("i686-w64-mingw32-gcc", "-Os", "-s", "-o", EXE, path("t.c"))
    with open(EXE, "rb") as built:
        UNSIGNED = built.read()
    CA = Key("ca", "qlookup test ca", ca=True, usages=None, key_usage="keyCertSign,cRLSign")
    CA_PEM = path("ca.pem")
    SIGNER = Key("signer", "Publisher", issuer=CA)
    CHAIN = chain_file("signer-chain.pem", SIGNER, CA)
    TSA = Key("tsa", "qlookup test TSA", issuer=CA, usages=(ExtendedKeyUsageOID.TIME_STAMPING,),
              eku_critical=True)
    TSA_CHAIN = chain_file("tsa-chain.pem", TSA, CA)
    GENUINE = sign("genuine", SIGNER, CHAIN)
    GENUINE_DER = der_of(GENUINE)


def tearDownModule():
    subprocess.run(["rm", "-rf", WORK], check=True)


class Genuine(unittest.TestCase):
    """What signing writes passes, and names the signer and its chain."""

    def test_kinds(self):
        intermediate = Key("intermediate", "qlookup test intermediate", issuer=CA, ca=True, usages=None,
                           key_usage="keyCertSign,cRLSign")
        p256 = Key("p256", "Publisher P-256", issuer=CA, kind="p256")
        rsa4096 = Key("rsa4096", "Publisher RSA 4096", issuer=CA, kind="rsa4096")
        below = Key("below", "Publisher below an intermediate", issuer=intermediate)
        cases = [
            ("RSA 2048", SIGNER, CHAIN, None, 1),
            ("ECDSA P-256", p256, chain_file("p256.pem", p256, CA), None, 1),
            ("RSA 4096", rsa4096, chain_file("rsa4096.pem", rsa4096, CA), None, 1),
            ("an intermediate CA", below, chain_file("below.pem", below, intermediate, CA), None, 2),
            ("without the root", SIGNER, chain_file("leaf.pem", SIGNER), None, 0),
            ("a local TSA's timestamp", SIGNER, CHAIN, TSA, 1),
        ]
        for what, key, chain, tsa, length in cases:
            with self.subTest(what):
                exe = sign(what.replace(" ", "-"), key, chain)
                der = der_of(exe) if tsa is None else timestamped(exe, tsa, TSA_CHAIN)
                found = signature.examine(der, exe)
                self.assertEqual(found["signer"], key.der())
                self.assertEqual(len(found["chain"]), length)
                ok, reason = signature.chains(found["signer"], found["chain"], CA_PEM, "code signing")
                self.assertTrue(ok, reason)
                if tsa is None:
                    self.assertIsNone(found["timestamp"])
                else:
                    self.assertEqual(found["timestamp"]["signer"], TSA.der())
                    self.assertLess(abs(found["timestamp"]["time"].timestamp() - time.time()), 3600)
                    ok, reason = signature.chains(TSA.der(), found["timestamp"]["chain"], CA_PEM,
                                                  "time stamping", found["timestamp"]["time"])
                    self.assertTrue(ok, reason)


class Signers(unittest.TestCase):
    def test_a_signer_who_never_signed(self):
        # An intern of the same CA signs. The signer reference (outside what
        # the signature covers) names the CA as a PrintableString, and a fake
        # "Publisher" certificate with the intern's key and serial and that
        # re-encoded issuer is added, signed by a throwaway key.
        intern = Key("intern", "Intern", issuer=CA)
        exe = sign("intern", intern, chain_file("intern-chain.pem", intern, CA))
        throwaway = rsa.generate_private_key(65537, 2048)
        reencoded = x509.Name.build({"common_name": "qlookup test ca"}, use_printable=True)
        self.assertNotEqual(reencoded.dump(), x509.Certificate.load(intern.der()).issuer.dump())
        self.assertEqual(reencoded, x509.Certificate.load(intern.der()).issuer)  # RFC 5280, 7.1
        fake = x509.Certificate.load(intern.der()).copy()
        tbs = fake["tbs_certificate"]
        tbs["subject"] = x509.Name.build({"common_name": "Publisher", "organization_name": "Publisher"})
        tbs["issuer"] = reencoded
        fake["signature_value"] = throwaway.sign(tbs.dump(force=True), padding.PKCS1v15(), hashes.SHA256())

        def dress(signed):
            signed["signer_infos"][0]["sid"].chosen["issuer"] = reencoded
            certificates = list(signed["certificates"])
            certificates.insert(0, cms.CertificateChoices("certificate", fake))
            signed["certificates"] = cms.CertificateSet(certificates)
        with self.assertRaisesRegex(signature.SignatureError, "ambiguous"):
            signature.examine(edited(der_of(exe), dress), exe)

    def test_leaves_that_signing_refuses(self):
        cases = [
            ("a CA without an extended key usage",
             Key("ca-leaf", "A CA leaf", issuer=CA, ca=True, usages=None), "sha256", "is a CA's"),
            ("no extended key usage", Key("no-eku", "No EKU", issuer=CA, usages=None), "sha256",
             "not for code signing"),
            ("server authentication only", Key("server", "Server", issuer=CA,
                                               usages=(ExtendedKeyUsageOID.SERVER_AUTH,)), "sha256",
             "not for code signing"),
            ("key usage keyEncipherment only", Key("encipher", "Encipher", issuer=CA,
                                                   key_usage="keyEncipherment"), "sha256",
             "may not make digital signatures"),
            ("SHA-1 throughout", SIGNER, "sha1", "SHA1"),
        ]
        for what, key, digest, fragment in cases:
            with self.subTest(what):
                exe = sign(what.replace(" ", "-"), key, chain_file(f"{key.name}-chain.pem", key, CA), digest)
                with self.assertRaisesRegex(signature.SignatureError, fragment):
                    signature.examine(der_of(exe), exe)

    def test_sha1_for_the_signed_attributes_alone(self):
        # The file's digest SHA-256, the signature algorithm named SHA-256
        # with RSA; only the signer's digest (of the content, then of the
        # signed attributes that are signed) is SHA-1.
        def sha1_attributes(signed):
            signer = signed["signer_infos"][0]
            octets = signed["encap_content_info"]["content"].contents
            signer["digest_algorithm"] = {"algorithm": "sha1"}
            signer["signature_algorithm"] = {"algorithm": "sha256_rsa"}
            attributes = signer["signed_attrs"]
            for attribute in attributes:
                if attribute["type"].native == "message_digest":
                    attribute["values"] = [hashlib.sha1(octets).digest()]
            data = b"\x31" + attributes.dump(force=True)[1:]
            signer["signature"] = SIGNER.key.sign(data, padding.PKCS1v15(), hashes.SHA1())
        with self.assertRaisesRegex(signature.SignatureError, "SHA1 for its digest of the signed attributes"):
            signature.examine(edited(GENUINE_DER, sha1_attributes), GENUINE)

    def test_a_chain_to_other_anchors(self):
        other = Key("other-ca", "another ca", ca=True, usages=None, key_usage="keyCertSign,cRLSign")
        found = signature.examine(GENUINE_DER, GENUINE)
        ok, reason = signature.chains(found["signer"], found["chain"], path("other-ca.pem"), "code signing")
        self.assertFalse(ok)
        self.assertTrue(reason)
        # The signer's own certificate, not only one with its serial.
        intern = Key("intern2", "Intern", issuer=other, serial=SIGNER.certificate.serial_number)
        ok, _ = signature.chains(intern.der(), found["chain"], CA_PEM, "code signing")
        self.assertFalse(ok)


class OfThisFile(unittest.TestCase):
    def test_a_content_digest_edited_to_match_a_changed_exe(self):
        # The Authenticode digest in the signed content made the changed
        # exe's, the signed attributes left as signed: their message digest
        # no longer matches what they sign.
        changed = bytearray(GENUINE)
        changed[0x200] ^= 0x01
        changed = bytes(changed)
        old = pe_layout.Layout(GENUINE).authenticode_digest("sha256")
        new = pe_layout.Layout(changed).authenticode_digest("sha256")
        self.assertEqual(GENUINE_DER.count(old), 1)
        der = GENUINE_DER.replace(old, new)  # the same length: the DER stays whole
        with self.assertRaisesRegex(signature.NotOfThisFile, "message digest is not the digest"):
            signature.examine(der, changed)


class Timestamps(unittest.TestCase):
    def test_a_timestamp_anyone_can_add(self):
        # A self-signed "Timestamp 2026" token over the genuine signature's
        # value: its own certificate verifies it, and nothing chains it.
        selfmade = Key("selfmade-tsa", "Timestamp 2026", usages=(ExtendedKeyUsageOID.TIME_STAMPING,),
                       eku_critical=True)
        der = timestamped(GENUINE, selfmade, chain_file("s.pem", selfmade))
        found = signature.examine(der, GENUINE)
        self.assertIsNotNone(found["timestamp"])
        ok, _ = signature.chains(found["timestamp"]["signer"], found["timestamp"]["chain"], CA_PEM,
                                 "time stamping", found["timestamp"]["time"])
        self.assertFalse(ok)


def pss_signed(key, issuer):
    """key's certificate signed again by issuer with RSA-PSS (SHA-256, MGF1
    SHA-256, salt 32), as asn1crypto writes the algorithm; a new Key-like
    object."""
    certificate = x509.Certificate.load(key.der())
    algorithm = {"algorithm": "rsassa_pss", "parameters": {
        "hash_algorithm": {"algorithm": "sha256"},
        "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": "sha256"}},
        "salt_length": 32}}
    tbs = certificate["tbs_certificate"]
    tbs["signature"] = algorithm
    certificate["signature_algorithm"] = algorithm
    certificate["signature_value"] = issuer.key.sign(
        tbs.dump(force=True), padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    der = certificate.dump(force=True)
    key.certificate = cx509.load_der_x509_certificate(der)
    with open(path(f"{key.name}.pem"), "wb") as out:
        out.write(key.certificate.public_bytes(serialization.Encoding.PEM))
    return key


def with_certificates(*ders):
    def edit(signed):
        certificates = list(signed["certificates"])
        certificates += [cms.CertificateChoices("certificate", x509.Certificate.load(der)) for der in ders]
        signed["certificates"] = cms.CertificateSet(certificates)
    return edit


def copy_of(key, edit):
    """key's certificate's DER with edit applied to its asn1crypto form."""
    certificate = x509.Certificate.load(key.der()).copy()
    edit(certificate)
    return certificate.dump(force=True)


CA_USAGES = dict(ca=True, key_usage="keyCertSign,cRLSign")


class Purposes(unittest.TestCase):
    """Windows takes a chain for a purpose only when every certificate on it
    that names extended key usages names that one, or any purpose."""

    def test_code_signing_at_every_level(self):
        server_auth = (ExtendedKeyUsageOID.SERVER_AUTH,)
        cases = [
            ("an intermediate without usages", None, True),
            ("a code-signing intermediate", (ExtendedKeyUsageOID.CODE_SIGNING,), True),
            ("an intermediate for any purpose", (cx509.ObjectIdentifier("2.5.29.37.0"),), True),
            ("a TLS sub-CA (serverAuth only)", server_auth, False),
            ("a timeStamping-only intermediate", (ExtendedKeyUsageOID.TIME_STAMPING,), False),
        ]
        for number, (what, usages, fits) in enumerate(cases):
            with self.subTest(what):
                middle = Key(f"middle{number}", f"Intermediate {number}", issuer=CA, usages=usages, **CA_USAGES)
                leaf = Key(f"under{number}", "Publisher", issuer=middle)
                exe = sign(f"under{number}", leaf, chain_file(f"under{number}.pem", leaf, middle, CA))
                found = signature.examine(der_of(exe), exe)
                ok, reason = signature.chains(found["signer"], found["chain"], CA_PEM, "code signing")
                self.assertEqual(ok, fits, reason)
                if not fits:
                    self.assertIn("not for code signing", reason)

    def test_time_stamping_at_every_level(self):
        cases = [("an intermediate without usages", None, True),
                 ("a TLS sub-CA (serverAuth only)", (ExtendedKeyUsageOID.SERVER_AUTH,), False)]
        for number, (what, usages, fits) in enumerate(cases):
            with self.subTest(what):
                middle = Key(f"tsa-middle{number}", f"TSA intermediate {number}", issuer=CA, usages=usages,
                             **CA_USAGES)
                tsa = Key(f"tsa-under{number}", "TSA under an intermediate", issuer=middle,
                          usages=(ExtendedKeyUsageOID.TIME_STAMPING,), eku_critical=True)
                der = timestamped(GENUINE, tsa, chain_file(f"tsa-under{number}.pem", tsa, middle, CA))
                ok, reason = signature.timestamp_counts(signature.examine(der, GENUINE), CA_PEM)
                self.assertEqual(ok, fits, reason)

    def test_a_timestamp_chains_by_its_own_certificates(self):
        # The authority's intermediate is in the signature's set (it issued
        # the signer too), not in the token's: the token does not chain.
        middle = Key("shared-middle", "Shared intermediate", issuer=CA, usages=None, **CA_USAGES)
        leaf = Key("shared-leaf", "Publisher", issuer=middle)
        tsa = Key("shared-tsa", "TSA", issuer=middle, usages=(ExtendedKeyUsageOID.TIME_STAMPING,),
                  eku_critical=True)
        exe = sign("shared", leaf, chain_file("shared.pem", leaf, middle, CA))
        found = signature.examine(timestamped(exe, tsa, chain_file("shared-tsa.pem", tsa)), exe)
        self.assertEqual(signature.timestamp_counts(found, CA_PEM)[0], False)
        ok, _ = signature.chains(found["signer"], found["chain"], CA_PEM, "code signing")
        self.assertTrue(ok)

    def test_lifetime_signing_ends_with_the_certificate(self):
        lifetime = Key("lifetime", "Publisher", issuer=CA, usages=(
            ExtendedKeyUsageOID.CODE_SIGNING, cx509.ObjectIdentifier("1.3.6.1.4.1.311.10.3.13")))
        cases = [("an ordinary certificate", SIGNER, CHAIN, True),
                 ("a Lifetime Signing certificate", lifetime, chain_file("lifetime.pem", lifetime, CA), False)]
        for what, key, chain, counts in cases:
            with self.subTest(what):
                exe = sign(key.name + "-stamped", key, chain)
                found = signature.examine(timestamped(exe, TSA, TSA_CHAIN), exe)
                ok, reason = signature.timestamp_counts(found, CA_PEM)
                self.assertEqual(ok, counts, reason)
                if not counts:
                    self.assertIn("Lifetime Signing", reason)


class GenuineShapes(unittest.TestCase):
    """Chains and names that signing writes for real, which must pass."""

    def test_rows(self):
        hebrew = Key("hebrew", "Example Ltd \u05d1\u05e2\u05f4\u05de", issuer=CA)
        rupee = Key("rupee", "RT4 \u20b9 Payments", issuer=CA)
        pss_middle = Key("pss-middle", "PSS intermediate", issuer=CA, usages=None, **CA_USAGES)
        pss_leaf = pss_signed(Key("pss-leaf", "Publisher PSS", issuer=pss_middle), pss_middle)
        other = Key("cross-other", "Another root", usages=None, **CA_USAGES)
        cross = Key("cross", "qlookup test ca", issuer=other, usages=None, **CA_USAGES)
        cross.key = CA.key  # the same subject and key as the root: its cross-signed twin
        builder = (cx509.CertificateBuilder().subject_name(CA.subject).issuer_name(other.subject)
                   .public_key(CA.key.public_key()).serial_number(cx509.random_serial_number())
                   .not_valid_before(START).not_valid_after(END)
                   .add_extension(cx509.BasicConstraints(ca=True, path_length=None), critical=True))
        cross.certificate = builder.sign(other.key, hashes.SHA256())
        cases = [
            ("a signer named in Hebrew", hebrew, chain_file("hebrew.pem", hebrew, CA)),
            ("a signer named with the rupee sign", rupee, chain_file("rupee.pem", rupee, CA)),
            ("a leaf RSA-PSS-signed by an intermediate", pss_leaf,
             chain_file("pss.pem", pss_leaf, pss_middle, CA)),
            ("a cross-signed root beside its self-signed twin", SIGNER,
             chain_file("cross.pem", SIGNER, cross, CA)),
        ]
        for what, key, chain in cases:
            with self.subTest(what):
                exe = sign(key.name + "-genuine", key, chain)
                found = signature.examine(der_of(exe), exe)
                self.assertEqual(found["signer"], key.der())
                ok, reason = signature.chains(found["signer"], found["chain"], CA_PEM, "code signing")
                self.assertTrue(ok, reason)


class Unreadable(unittest.TestCase):
    """What the parsers cannot take is a refusal, never their exception."""

    def test_rows(self):
        def unknown_algorithm(certificate):
            certificate["signature_algorithm"] = {"algorithm": "1.3.6.1.4.1.55555.9"}

        def version_2(certificate):
            certificate["tbs_certificate"]["version"] = "v2"

        def empty_signature(certificate):
            certificate["signature_value"] = core.OctetBitString(b"")

        cases = [
            ("a copy of the CA with an unknown signature algorithm", with_certificates(copy_of(CA, unknown_algorithm))),
            ("a version-2 copy of the CA", with_certificates(copy_of(CA, version_2))),
            ("a copy of the CA with an empty signature", with_certificates(copy_of(CA, empty_signature))),
        ]
        for what, edit in cases:
            with self.subTest(what):
                with self.assertRaises(signature.SignatureError):
                    signature.examine(edited(GENUINE_DER, edit), GENUINE)

    def test_an_unknown_unsigned_attribute_is_no_timestamp(self):
        def unknown(signed):
            signed["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({
                "type": "1.3.6.1.4.1.55555.3", "values": [core.OctetString(b"x")]})])
        with self.assertRaisesRegex(signature.SignatureError, "unknown attribute"):
            signature.examine(edited(GENUINE_DER, unknown), GENUINE)


class Claims(unittest.TestCase):
    """README.txt says "timestamped" and names its signer only as the check
    finds them."""

    def claims(self, subject="Publisher", timestamped=True):
        facts = {"subject": subject, "sha256": None, "sha1": None, "timestamped": timestamped}
        return {key: value for key, value in facts.items() if value is not None}

    def test_rows(self):
        selfmade = Key("claims-tsa", "Timestamp 2026", usages=(ExtendedKeyUsageOID.TIME_STAMPING,),
                       eku_critical=True)
        anyones = timestamped(GENUINE, selfmade, chain_file("claims-tsa.pem", selfmade))
        chained = timestamped(GENUINE, TSA, TSA_CHAIN)
        cases = [
            # what, the signature, --cafile, README.txt's claims, a refusal's fragment or None
            ("anyone's token, README.txt saying timestamped", anyones, None, self.claims(), "does not count"),
            ("anyone's token, README.txt saying not timestamped", anyones, None, self.claims(timestamped=False),
             None),
            ("a token that chains, README.txt saying timestamped", chained, CA_PEM, self.claims(), None),
            ("another signer named", chained, CA_PEM, self.claims(subject="Someone Else"), "Someone Else"),
            ("a signed exe that README.txt calls unsigned", chained, CA_PEM, None, "says qlookup.exe is not signed"),
        ]
        for what, der, cafile, claims, fragment in cases:
            with self.subTest(what):
                exe = attached(der)
                with contextlib.redirect_stdout(io.StringIO()):
                    _, facts = signer.read_signature(exe, cafile, None)
                if claims is not None and "subject" in claims:
                    claims["subject"] = facts["subject"] if claims["subject"] == "Publisher" else claims["subject"]
                if fragment is None:
                    signer.check_claims(claims, facts)
                else:
                    with self.assertRaises(refusals.NotTheRelease) as refused:
                        signer.check_claims(claims, facts)
                    self.assertIn(fragment, "\n".join(refused.exception.lines))


def attached(der):
    """GENUINE with der in place of its signature: its WIN_CERTIFICATE (the
    certificate table, the fifth data directory) replaced, the rest as it was."""
    data = bytearray(GENUINE)
    entry = pe_layout.Layout(GENUINE).directory_entry(4)
    table, _ = struct.unpack_from("<II", data, entry)
    padded = der + b"\0" * (-len(der) % 8)
    struct.pack_into("<I", data, entry + 4, 8 + len(padded))
    return bytes(data[:table]) + struct.pack("<IHH", 8 + len(padded), 0x0200, 0x0002) + padded


class RidingAlong(unittest.TestCase):
    """A signature holds what signing writes, and nothing else."""

    def crl(self, padding=b""):
        builder = (cx509.CertificateRevocationListBuilder().issuer_name(CA.subject)
                   .last_update(START).next_update(END))
        if padding:
            builder = builder.add_extension(cx509.UnrecognizedExtension(
                cx509.ObjectIdentifier("1.3.6.1.4.1.55555.2"), padding), critical=False)
        der = builder.sign(CA.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
        return crl.CertificateList.load(der)

    def test_rows(self):
        stranger = Key("stranger", "A stranger")
        big = Key("big", "Publisher", issuer=CA, extra_extension=b"MZ" + b"\0" * 200000)

        def with_crl(padding=b""):
            def edit(signed):
                signed["crls"] = cms.RevocationInfoChoices([cms.RevocationInfoChoice("crl", self.crl(padding))])
            return edit

        def with_certificate(key):
            def edit(signed):
                certificates = list(signed["certificates"])
                certificates.append(cms.CertificateChoices("certificate", x509.Certificate.load(key.der())))
                signed["certificates"] = cms.CertificateSet(certificates)
            return edit
        cases = [
            ("a CRL", with_crl(), "holds 1 CRL"),
            ("200,000 bytes beginning MZ in a CRL", with_crl(b"MZ" + b"\0" * 200000), "bytes; a release's signature"),
            ("a certificate on no chain", with_certificate(stranger), "on no chain of its signer"),
            ("200,000 bytes in an extension of a certificate in the set", with_certificate(big),
             "bytes; a release's signature"),
        ]
        for what, edit, fragment in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(signature.SignatureError, fragment):
                    signature.examine(edited(GENUINE_DER, edit), GENUINE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
