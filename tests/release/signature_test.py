#!/usr/bin/env python3
"""A release signature's checks, in-process, on a small PE file built here
and signed with keys made here (openssl, osslsigncode): what holds, and
each way an attacker with keys of their own can dress a signature up.

    signature_test.py SOURCE_DIR

The expected outcomes are the rules a release's signature follows
(RFC 5280 for names and chains, RFC 3161 for timestamps, what signing
writes), never a value of the code under test.
"""
import datetime
import os
import subprocess
import sys
import tempfile
import time
import unittest

from asn1crypto import cms, crl, x509
from cryptography import x509 as cx509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(SOURCE_DIR, "package"))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_layout  # noqa: E402
import signature  # noqa: E402
from tsa_server import CONFIG as TSA_CONFIG  # noqa: E402  (the test TSA's own settings)

WORK = tempfile.mkdtemp(prefix="qlookup-signature-test-")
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
    return info.dump(force=True)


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
    return info.dump(force=True)


def setUpModule():
    global EXE, CA, CA_PEM, SIGNER, CHAIN, TSA, TSA_CHAIN, GENUINE, GENUINE_DER, UNSIGNED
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
                ok, reason = signature.chains(found["signer"], found["chain"], CA_PEM, "any")
                self.assertTrue(ok, reason)
                if tsa is None:
                    self.assertIsNone(found["timestamp"])
                else:
                    self.assertEqual(found["timestamp"]["signer"], TSA.der())
                    self.assertLess(abs(found["timestamp"]["time"].timestamp() - time.time()), 3600)
                    ok, reason = signature.chains(TSA.der(), found["timestamp"]["chain"], CA_PEM,
                                                  "timestampsign", found["timestamp"]["time"])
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

    def test_a_chain_to_other_anchors(self):
        other = Key("other-ca", "another ca", ca=True, usages=None, key_usage="keyCertSign,cRLSign")
        found = signature.examine(GENUINE_DER, GENUINE)
        ok, reason = signature.chains(found["signer"], found["chain"], path("other-ca.pem"), "any")
        self.assertFalse(ok)
        self.assertTrue(reason)
        # The signer's own certificate, not only one with its serial.
        intern = Key("intern2", "Intern", issuer=other, serial=SIGNER.certificate.serial_number)
        ok, _ = signature.chains(intern.der(), found["chain"], CA_PEM, "any")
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
                                 "timestampsign", found["timestamp"]["time"])
        self.assertFalse(ok)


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
