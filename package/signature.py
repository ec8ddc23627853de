"""An Authenticode signature's content, checked before anything uses it.

A signature from a download is hostile until checked. asn1crypto, a library
made for reading CMS, parses it (after a bound on its size and nesting), and
only what signing a release writes is taken: one signer, named by issuer and
serial number, whose certificate and chain the signature holds, no CRL, no
certificate that belongs to no chain in it, and no unauthenticated attribute
but at most one RFC 3161 timestamp (so no nested signature and no
unauthenticated blob). Then what it claims is checked, as Windows checks it,
with python3-cryptography:

- the signer's certificate is the one certificate whose issuer and serial
  number are the ones the signer names, by the bytes or by the comparison
  of names that X.509 prescribes (RFC 5280, 7.1, which is how OpenSSL and
  Windows find it); two such certificates are ambiguous, and refused;
- that certificate is fit to sign code: no CA, extended key usage
  codeSigning, digitalSignature where it has a key usage;
- its public key verifies the signer's signature over the signed
  attributes, whose message digest is that of the signed content; neither
  the file's digest nor the signature uses SHA-1;
- with the file given, the signed content's Authenticode digest is the
  file's own (pe_layout.py computes it);
- a timestamp is taken apart only when its own signer's certificate
  verifies its signature and its imprint is the hash of the signer's
  signature value; whether its signer chains to a trust anchor is the
  caller's to decide (verify-release, with openssl).
"""
import base64
import hashlib
import os
import subprocess
import tempfile

from asn1crypto import algos, cms, core, tsp
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509 import load_der_x509_certificate

import pe_layout

SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
NAMES = {
    "1.3.6.1.4.1.311.2.4.1": "a nested signature (SPC_NESTED_SIGNATURE)",
    "1.2.840.113549.1.9.6": "a PKCS #9 countersignature (a legacy Authenticode timestamp)",
    "1.3.6.1.4.1.42921.1.2.1": "an unauthenticated blob (osslsigncode -addUnauthenticatedBlob)",
    RFC3161_TIMESTAMP: "an RFC 3161 timestamp",
}
MAX_DEPTH = 32  # a certificate nests about 10 deep; a signature with a timestamp about 20
MAX_SIZE = 1 << 20
# A release's signature, a chain of three RSA 4096 certificates and a
# timestamp with a chain of its own, is some 12 KiB.
MAX_SIGNATURE = 64 << 10
HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}
# Broken for signatures: taken in a timestamp's imprint, never for what the
# release's own signature covers.
WEAK = ("sha1", "md5")


class SignatureError(ValueError):
    pass


class NotOfThisFile(SignatureError):
    """The signature is well formed, but it was not made over this file."""


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


def _name(oid):
    return NAMES.get(oid, f"an unknown attribute {oid}")


def check_depth(der, limit=MAX_DEPTH):
    """Refuses DER nested deeper than limit, or longer than it says, before
    any parser recurses into it. Walks the constructed values without
    recursion."""
    if len(der) > MAX_SIZE:
        raise SignatureError(f"it is {len(der)} bytes, far more than a signature")
    stack = [len(der)]  # where each open constructed value ends
    at = 0
    while at < len(der):
        while stack and at >= stack[-1]:
            stack.pop()
        if len(der) - at < 2:
            raise SignatureError("it ends inside a DER header")
        tag, first = der[at], der[at + 1]
        at += 2
        if tag & 0x1F == 0x1F:
            raise SignatureError("it uses a multi-byte DER tag, which no signature has")
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            if not 1 <= count <= 4 or at + count > len(der):
                raise SignatureError("it has a DER length that cannot be read")
            length = int.from_bytes(der[at:at + count], "big")
            at += count
        end = at + length
        if end > stack[-1]:
            raise SignatureError("a DER value in it runs past what holds it")
        if tag & 0x20:
            stack.append(end)
            if len(stack) > limit + 1:
                raise SignatureError(f"it nests deeper than {limit} levels, which no signature does")
        else:
            at = end


def _der_length(length):
    if length < 0x80:
        return bytes([length])
    encoded = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(encoded)]) + encoded


def _signed_data(der, what):
    info = cms.ContentInfo.load(der, strict=True)
    if info["content_type"].dotted != SIGNED_DATA:
        raise SignatureError(f"{what} holds {info['content_type'].dotted}, not PKCS#7 signed data")
    return info["content"]


def _certificates(signed):
    found = signed["certificates"]
    return [c.chosen for c in ([] if isinstance(found, core.Void) else found) if c.name == "certificate"]


def _signer_certificate(signed, signer, what):
    """The one certificate whose issuer and serial number are the ones the
    signer names, by the bytes or by X.509's comparison of names (asn1crypto
    compares Names as RFC 5280, 7.1 prepares them); (it, the others)."""
    sid = signer["sid"]
    if sid.name != "issuer_and_serial_number":
        raise SignatureError(f"{what} names its certificate by key identifier, not by issuer and "
                             "serial number")
    issuer, serial = sid.chosen["issuer"], sid.chosen["serial_number"].native
    certificates = _certificates(signed)
    matching = [c for c in certificates
                if c["tbs_certificate"]["serial_number"].native == serial
                and (c["tbs_certificate"]["issuer"].dump() == issuer.dump()
                     or c["tbs_certificate"]["issuer"] == issuer)]
    if not matching:
        raise SignatureError(f"{what} does not hold its signer's certificate")
    if len({c.dump() for c in matching}) > 1:
        raise SignatureError(f"{what} holds {len({c.dump() for c in matching})} certificates that its "
                             "signer's issuer and serial number name (by their bytes or as X.509 "
                             "compares names): which one signed is ambiguous, so it is refused")
    return matching[0], [c for c in certificates if c.dump() != matching[0].dump()]


def _key_verifies(key, value, data, algorithm):
    """Whether an RSA (PKCS #1 v1.5) or EC key verifies value over data;
    None for a key of another kind."""
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(value, data, padding.PKCS1v15(), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, data, ec.ECDSA(algorithm))
        else:
            return None
    except InvalidSignature:
        return False
    return True


def _issued(issuer, certificate):
    """Whether issuer's key made certificate's signature."""
    issued = load_der_x509_certificate(certificate.dump())
    key = load_der_x509_certificate(issuer.dump()).public_key()
    try:
        return bool(_key_verifies(key, issued.signature, issued.tbs_certificate_bytes,
                                  issued.signature_hash_algorithm))
    except (ValueError, TypeError):
        return False


def _chain(leaf, others, what):
    """The certificates of the set that issued leaf, and those that issued
    them, in order. One that is on no such chain rides along unvouched."""
    chain, current, left = [], leaf, list(others)
    while True:
        subject_of = current["tbs_certificate"]["issuer"]
        if current["tbs_certificate"]["subject"] == subject_of and _issued(current, current):
            break  # self-signed: a root, the chain's end
        issuer = next((c for c in left if c["tbs_certificate"]["subject"] == subject_of
                       and _issued(c, current)), None)
        if issuer is None:
            break
        chain.append(issuer)
        left.remove(issuer)
        current = issuer
    if left:
        names = ", ".join(f"{_subject(c)} ({len(c.dump())} bytes)" for c in left[:4])
        raise SignatureError(f"{what} holds {len(left)} certificate(s) on no chain of its signer, "
                             f"which signing does not write: {names}")
    return chain


def _subject(certificate):
    try:
        return certificate.subject.human_friendly[:120]
    except (ValueError, TypeError, KeyError):
        return "a certificate whose subject cannot be read"


def _no_crls(signed, what):
    crls = signed["crls"]
    if not isinstance(crls, core.Void) and len(crls):
        raise SignatureError(f"{what} holds {len(crls)} CRL(s) ({len(crls.dump())} bytes), which "
                             "signing does not write")


def _fit_to_sign_code(certificate, what):
    """As the release's own signing requires of its certificate."""
    constraints = certificate.basic_constraints_value
    if constraints is not None and constraints["ca"].native:
        raise SignatureError(f"{what}'s certificate ({_subject(certificate)}) is a CA's, not one to "
                             "sign code with")
    usages = certificate.extended_key_usage_value
    if usages is None or "code_signing" not in usages.native:
        raise SignatureError(f"{what}'s certificate ({_subject(certificate)}) is not for code signing: "
                             f"its extended key usage is {', '.join(usages.native) if usages else 'missing'}")
    key_usage = certificate.key_usage_value
    if key_usage is not None and "digital_signature" not in key_usage.native:
        raise SignatureError(f"{what}'s certificate ({_subject(certificate)}) may not make digital "
                             f"signatures: its key usage is {', '.join(sorted(key_usage.native))}")


def _attribute(signed_attrs, name, what):
    values = [a["values"] for a in signed_attrs if a["type"].native == name]
    if len(values) != 1 or len(values[0]) != 1:
        raise SignatureError(f"{what}'s signed attributes hold {len(values)} {name} attributes, not one")
    return values[0][0]


def _hash(name, data, what):
    if name not in HASHES:
        raise SignatureError(f"{what} uses the digest {name}, which a release does not")
    return hashlib.new(name, data).digest()


def _verify(signer, certificate, content, what, weak_allowed=True):
    """The signer's signature verifies with the certificate's key, over signed
    attributes whose message digest is content's. Returns the signature value."""
    digest_name = signer["digest_algorithm"]["algorithm"].native
    try:  # sha1_rsa names its hash; plain rsaEncryption takes the digest algorithm's
        signature_hash = signer["signature_algorithm"].hash_algo
    except ValueError:
        signature_hash = None
    if not weak_allowed:
        for name, part in ((digest_name, "its digest of the signed attributes"),
                           (signature_hash, "its signature")):
            if name in WEAK:
                raise SignatureError(f"{what} uses {name.upper()} for {part}, which is broken for "
                                     "signatures and which a release does not use")
    signed_attrs = signer["signed_attrs"]
    if isinstance(signed_attrs, core.Void):
        raise SignatureError(f"{what} has no signed attributes")
    if _attribute(signed_attrs, "message_digest", what).native != _hash(digest_name, content, what):
        raise NotOfThisFile(f"{what}'s message digest is not the digest of what it signs")
    # The signature is over the attributes as a SET OF, not as the [0] they are stored as.
    data = b"\x31" + signed_attrs.dump()[1:]
    value = signer["signature"].native
    key = load_der_x509_certificate(certificate.dump()).public_key()
    algorithm = HASHES[digest_name]()
    if isinstance(key, rsa.RSAPublicKey) and signer["signature_algorithm"].signature_algo != "rsassa_pkcs1v15":
        raise SignatureError(f"{what} is signed with "
                             f"{signer['signature_algorithm']['algorithm'].native}, not RSA PKCS #1")
    verified = _key_verifies(key, value, data, algorithm)
    if verified is None:
        raise SignatureError(f"{what}'s certificate has a key of a kind a release is not signed with")
    if not verified:
        raise NotOfThisFile(f"{what}'s signature does not verify with the certificate it names: "
                            "that certificate's key did not sign it")
    return value


def _check_timestamp(values, signature_value):
    """The timestamp's signer certificate, the chain its token holds for it
    (DER) and its time, once its signature and imprint are checked."""
    if len(values) != 1:
        raise SignatureError(f"its RFC 3161 timestamp attribute holds {len(values)} values")
    token = _signed_data(values[0].dump(), "its timestamp")
    encapsulated = token["encap_content_info"]
    if encapsulated["content_type"].dotted != TST_INFO:
        raise SignatureError("its RFC 3161 timestamp holds no timestamp information")
    signers = token["signer_infos"]
    if len(signers) != 1:
        raise SignatureError(f"its timestamp has {len(signers)} signers, not one")
    _no_crls(token, "its timestamp")
    tst_der = encapsulated["content"].contents
    certificate, others = _signer_certificate(token, signers[0], "its timestamp")
    chain = _chain(certificate, others, "its timestamp")
    try:
        _verify(signers[0], certificate, tst_der, "its timestamp")
    except NotOfThisFile as error:
        raise SignatureError(f"its timestamp does not verify: {error}")
    info = tsp.TSTInfo.load(tst_der)
    imprint = info["message_imprint"]
    algorithm = imprint["hash_algorithm"]["algorithm"].native
    if imprint["hashed_message"].native != _hash(algorithm, signature_value, "its timestamp"):
        raise SignatureError("its timestamp is of another signature: its imprint is not the hash of "
                             "this signer's signature")
    return {"signer": certificate.dump(), "chain": [c.dump() for c in chain],
            "time": info["gen_time"].native}


def serial_number(certificate_der):
    """A certificate's serial number in upper-case hex, as osslsigncode prints it."""
    from asn1crypto import x509
    return f"{x509.Certificate.load(certificate_der).serial_number:X}"


def examine(der, exe=None):
    """What the signature is, once it is shown to be the form a release has:
    {"signer": DER, "chain": [DER, ...] (the certificates that issued it, in
    order), "timestamp": None or {"signer", "chain", "time"}}.
    SignatureError, naming what was found, for anything else; NotOfThisFile
    where it does not verify or, with exe given, was made over another file."""
    try:
        if len(der) > MAX_SIGNATURE:
            raise SignatureError(f"it is {len(der)} bytes; a release's signature is far under "
                                 f"{MAX_SIGNATURE}, so something rides along in it")
        check_depth(der)
        signed = _signed_data(der, "it")
        encapsulated = signed["encap_content_info"]
        content_type = encapsulated["content_type"].dotted
        if content_type != SPC_INDIRECT_DATA:
            raise SignatureError(f"it signs {content_type}, not a file's Authenticode digest")
        signers = signed["signer_infos"]
        if len(signers) != 1:
            raise SignatureError(f"it has {len(signers)} signers, where a release has one")
        signer = signers[0]
        unsigned = signer["unsigned_attrs"]
        attributes = [] if isinstance(unsigned, core.Void) else list(unsigned)
        found = [attribute["type"].dotted for attribute in attributes]
        others = [oid for oid in found if oid != RFC3161_TIMESTAMP]
        if others or len(found) > 1:
            what = [_name(oid) for oid in others] or ["a second RFC 3161 timestamp"]
            raise SignatureError("its signer carries " + ", ".join(what) +
                                 ", where a release has at most one RFC 3161 timestamp")
        _no_crls(signed, "it")
        certificate, other_certificates = _signer_certificate(signed, signer, "its signer")
        certificate.native  # parsed whole: the facts are read from it
        chain = _chain(certificate, other_certificates, "it")
        _fit_to_sign_code(certificate, "its signer")
        content = encapsulated["content"]
        if isinstance(content, core.Void):
            raise SignatureError("it signs no content")
        # The content octets of SpcIndirectDataContent are what is signed.
        octets = content.contents
        indirect = SpcIndirectDataContent.load(b"\x30" + _der_length(len(octets)) + octets, strict=True)
        claimed = indirect["message_digest"]
        algorithm = claimed["digest_algorithm"]["algorithm"].native
        if algorithm in WEAK:
            raise SignatureError(f"it digests the file with {algorithm.upper()}, which is broken for "
                                 "signatures and which a release does not use")
        value = _verify(signer, certificate, octets, "its signer", weak_allowed=False)
        if exe is not None:
            if algorithm not in HASHES:
                raise SignatureError(f"it digests the file with {algorithm}, which a release does not")
            if claimed["digest"].native != pe_layout.Layout(exe).authenticode_digest(algorithm):
                raise NotOfThisFile("the Authenticode digest it signs is not this file's: it was made "
                                    "over another file")
        timestamp = None
        for attribute in attributes:
            timestamp = _check_timestamp(attribute["values"], value)
        return {"signer": certificate.dump(), "chain": [c.dump() for c in chain], "timestamp": timestamp}
    except SignatureError:
        raise
    except pe_layout.PEError as error:
        raise SignatureError(f"the file it is on is no PE file: {error}")
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        raise SignatureError(f"it is no PKCS#7 structure that can be read: "
                             f"{str(error).splitlines()[0] if str(error) else type(error).__name__}")


def check(der, exe=None):
    """examine()'s answer as the packer takes it: the signer's certificate
    (DER), whether it holds a timestamp that verifies, and its chain (DER)."""
    found = examine(der, exe)
    return found["signer"], found["timestamp"] is not None, found["chain"]


def _pem(ders):
    return "".join("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der).decode("ascii") +
                   "-----END CERTIFICATE-----\n" for der in ders)


def chains(leaf, chain, anchors, purpose, at=None):
    """Whether openssl finds a chain from this very certificate (DER) to a
    trust anchor in the PEM file anchors, through the certificates the
    signature holds, for purpose (openssl verify's -purpose), at the time
    at (a datetime; now when None). (True, "") or (False, openssl's reason)."""
    with tempfile.TemporaryDirectory() as work:
        leaf_path, chain_path = os.path.join(work, "leaf.pem"), os.path.join(work, "chain.pem")
        with open(leaf_path, "w", encoding="ascii") as out:
            out.write(_pem([leaf]))
        command = ["openssl", "verify", "-no-CApath", "-CAfile", anchors, "-purpose", purpose]
        if chain:
            with open(chain_path, "w", encoding="ascii") as out:
                out.write(_pem(chain))
            command += ["-untrusted", chain_path]
        if at is not None:
            command += ["-attime", str(int(at.timestamp()))]
        try:
            result = subprocess.run(command + [leaf_path], capture_output=True, text=True)
        except OSError as error:
            return False, f"openssl cannot be run: {error}"
    if result.returncode == 0 and result.stdout.strip().endswith(": OK"):
        return True, ""
    said = [line.strip() for line in (result.stdout + result.stderr).splitlines()
            if line.strip().startswith("error ")]
    reason = said[0].split(":", 2)[-1].strip() if said else "openssl found no chain"
    return False, reason
