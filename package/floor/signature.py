"""An Authenticode signature's content, checked before anything uses it.

A signature from a download is hostile until checked. asn1crypto, a library
made for reading CMS, parses it (after a bound on its size and nesting), and
only what signing a release writes is taken: one signer, named by issuer and
serial number, whose certificate and chain the signature holds, no CRL, no
certificate that belongs to no chain in it, and no unauthenticated attribute
but at most one RFC 3161 timestamp (so no nested signature and no
unauthenticated blob). Then what it claims is checked, as Windows checks it,
with python3-cryptography:

- the whole signature, every certificate in it and its timestamp token are
  parsed before any check reads them: what cannot be read is refused,
  whatever the parser raised;
- the signer's certificate is the one certificate whose issuer and serial
  number are the ones the signer names, by the bytes or by the comparison
  of names that X.509 prescribes (RFC 5280, 7.1, which is how OpenSSL and
  Windows find it; where its string preparation refuses a name, as it does
  some right-to-left and newer scripts, as strings of one kind compared
  case-folded); two such certificates are ambiguous, and refused;
- every other certificate is on a chain of it: it issued the signer's or
  one that did (a cross-signed root beside its self-signed twin is on one),
  with signatures of RSA (PKCS #1 v1.5 or PSS) or ECDSA;
- that certificate is fit to sign code: no CA, extended key usage
  codeSigning, digitalSignature where it has a key usage;
- its public key verifies the signer's signature over the signed
  attributes, whose message digest is that of the signed content; neither
  the file's digest nor the signature uses SHA-1;
- with the file given, the signed content's Authenticode digest is the
  file's own (pe_layout.py computes it);
- a timestamp is taken apart only when its own signer's certificate
  verifies its signature and its imprint is the hash of the signer's
  signature value;
- chains() decides whether a certificate chains to trust anchors for a
  purpose, as Windows does: openssl finds the chain, and every certificate
  on it that names extended key usages names that purpose (or any
  purpose), the anchor too; timestamp_counts() is the one answer to
  whether a signature is timestamped, for the packer's README.txt and the
  check alike: a token that chains for time stamping, on a certificate not
  for Lifetime Signing (whose signatures end with it, timestamp or not).
"""
import base64
import hashlib
import os
import subprocess
import tempfile

from asn1crypto import algos, cms, core, pem, tsp, x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509 import load_der_x509_certificate

from floor import pe_layout

SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
ANY_PURPOSE = "2.5.29.37.0"
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"
# A purpose: openssl verify's -purpose for the leaf, and the extended key
# usage every certificate of the chain that names usages must name.
PURPOSES = {"code signing": ("any", "1.3.6.1.5.5.7.3.3"),
            "time stamping": ("timestampsign", "1.3.6.1.5.5.7.3.8")}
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
    signed = info["content"]
    # Whole, but for the content it signs: each signature reads that by its own type.
    for part in ("version", "digest_algorithms", "certificates", "crls"):
        _readable(signed[part], what)
    for signer in signed["signer_infos"]:
        for part in ("version", "sid", "digest_algorithm", "signature_algorithm", "signature"):
            _readable(signer[part], what)
        # Authenticode's own attributes are read by their types where used;
        # the ones CMS defines, here.
        for attributes in (signer["signed_attrs"], signer["unsigned_attrs"]):
            for attribute in [] if isinstance(attributes, core.Void) else attributes:
                _readable(attribute["type"], what)
                if attribute["type"].native in ("content_type", "message_digest", "signing_time"):
                    _readable(attribute["values"], what)
    for certificate in _certificates(signed):
        _well_formed(certificate, what)
    return signed


def _well_formed(certificate, what):
    """A certificate as X.509 has it, or a refusal: one that cryptography
    cannot load (a version 2 with extensions, say), whose signature or key
    is of an algorithm it does not know, or whose signature is empty."""
    try:
        loaded = load_der_x509_certificate(certificate.dump())
        # Its algorithm as asn1crypto names it: cryptography 38 knows no RSA-PSS here.
        certificate["signature_algorithm"].signature_algo
        certificate["signature_algorithm"].hash_algo
        _public_key(certificate)
        empty = not loaded.signature
    except Exception as error:  # cryptography's own kinds: InvalidVersion, UnsupportedAlgorithm
        raise SignatureError(f"{what} holds a certificate that cannot be read ({_subject(certificate)}): "
                             f"{_said(error)}")
    if empty:
        raise SignatureError(f"{what} holds a certificate with an empty signature ({_subject(certificate)})")


def _said(error):
    text = str(error).splitlines()[0] if str(error) else ""
    return f"{type(error).__name__}: {text[:200]}" if text else type(error).__name__


def _readable(value, what):
    """value parsed whole, once, before any check reads a part of it: a part
    that cannot be read is refused here, whatever the parser raised."""
    try:
        value.native
    except Exception as error:  # asn1crypto raises many kinds for many faults
        raise SignatureError(f"{what} cannot be read whole as PKCS#7: {_said(error)}")


def _certificates(signed):
    found = signed["certificates"]
    return [c.chosen for c in ([] if isinstance(found, core.Void) else found) if c.name == "certificate"]


def _value_key(value):
    """An attribute value as the fallback comparison takes it: its string
    kind and its text case-folded, blanks collapsed; or its bytes."""
    chosen = getattr(value, "chosen", value)
    native = chosen.native
    if isinstance(native, str):
        return type(chosen).__name__, " ".join(native.split()).casefold()
    return "bytes", chosen.dump()


def names_equal(one, other):
    """X.509's comparison of names (RFC 5280, 7.1): equal bytes, or equal
    after its string preparation; where that preparation refuses a name
    (mixed right-to-left text, code points Unicode 3.2 did not assign),
    each RDN's values compared as strings of the same kind, case-folded."""
    if one.dump() == other.dump():
        return True
    try:
        return one == other
    except (ValueError, TypeError, KeyError):
        pass
    mine, theirs = list(one.chosen), list(other.chosen)
    if len(mine) != len(theirs):
        return False
    for rdn, other_rdn in zip(mine, theirs):
        keyed = sorted((a["type"].dotted, _value_key(a["value"])) for a in rdn)
        if keyed != sorted((a["type"].dotted, _value_key(a["value"])) for a in other_rdn):
            return False
    return True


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
                and names_equal(c["tbs_certificate"]["issuer"], issuer)]
    if not matching:
        raise SignatureError(f"{what} does not hold its signer's certificate")
    if len({c.dump() for c in matching}) > 1:
        raise SignatureError(f"{what} holds {len({c.dump() for c in matching})} certificates that its "
                             "signer's issuer and serial number name (by their bytes or as X.509 "
                             "compares names): which one signed is ambiguous, so it is refused")
    return matching[0], [c for c in certificates if c.dump() != matching[0].dump()]


def _public_key(certificate):
    return serialization.load_der_public_key(certificate["tbs_certificate"]["subject_public_key_info"].dump())


def _key_verifies(key, value, data, algorithm, pss=None):
    """Whether an RSA (PKCS #1 v1.5, or PSS with pss = (MGF1's hash, salt
    length)) or EC key verifies value over data; None for a key of another
    kind."""
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(value, data, padding.PKCS1v15() if pss is None else
                       padding.PSS(mgf=padding.MGF1(pss[0]), salt_length=pss[1]), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, data, ec.ECDSA(algorithm))
        else:
            return None
    except InvalidSignature:
        return False
    return True


def _signed_by(key, value, data, signed_with):
    """Whether key made value over data with the algorithm signed_with (a
    SignedDigestAlgorithm) names: RSA PKCS #1 v1.5 or PSS, or ECDSA."""
    kind = signed_with.signature_algo
    pss = None
    if kind == "rsassa_pss":
        parameters = signed_with["parameters"]
        mask = parameters["mask_gen_algorithm"]
        if mask["algorithm"].native != "mgf1" or mask["parameters"]["algorithm"].native not in HASHES:
            return False
        pss = (HASHES[mask["parameters"]["algorithm"].native](), parameters["salt_length"].native)
    elif kind not in ("rsassa_pkcs1v15", "ecdsa"):
        return False
    name = signed_with.hash_algo
    if name not in HASHES or (kind == "ecdsa") != isinstance(key, ec.EllipticCurvePublicKey):
        return False
    return bool(_key_verifies(key, value, data, HASHES[name](), pss))


def _issued(issuer, certificate):
    """Whether issuer's key made certificate's signature."""
    if not names_equal(certificate["tbs_certificate"]["issuer"], issuer["tbs_certificate"]["subject"]):
        return False
    return _signed_by(_public_key(issuer), certificate["signature_value"].native,
                      certificate["tbs_certificate"].dump(), certificate["signature_algorithm"])


def _self_signed(certificate):
    return _issued(certificate, certificate)


def _chain(leaf, others, what):
    """The certificates of the set that issued leaf, and those that issued
    them: the path up from leaf first (a self-signed issuer, a root, taken
    before a cross-signed twin), then any other that issued one of them.
    One that issued none of them rides along unvouched."""
    on, left = [leaf], list(others)
    grew = True
    while grew:
        grew = False
        for certificate in list(left):
            if any(_issued(certificate, issued) for issued in on):
                on.append(certificate)
                left.remove(certificate)
                grew = True
    if left:
        names = ", ".join(f"{_subject(c)} ({len(c.dump())} bytes)" for c in left[:4])
        raise SignatureError(f"{what} holds {len(left)} certificate(s) on no chain of its signer, "
                             f"which signing does not write: {names}")
    path, current = [], leaf
    while not _self_signed(current):
        issuers = [c for c in on[1:] if all(c is not p for p in path) and _issued(c, current)]
        if not issuers:
            break
        current = sorted(issuers, key=lambda c: not _self_signed(c))[0]
        path.append(current)
    return path + [c for c in on[1:] if all(c is not p for p in path)]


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
    key = _public_key(certificate)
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
    _readable(info, "its timestamp")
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


class _Found:
    """What examine's rules have found so far, each rule adding its part."""

    def __init__(self, der, exe):
        self.der, self.exe = der, exe
        self.signed = self.signer = self.certificate = self.octets = self.claimed = self.value = None
        self.attributes, self.chain, self.timestamp = [], [], None


def _bounded(found):
    """No larger than a release's signature, nested no deeper."""
    if len(found.der) > MAX_SIGNATURE:
        raise SignatureError(f"it is {len(found.der)} bytes; a release's signature is far under "
                             f"{MAX_SIGNATURE}, so something rides along in it")
    check_depth(found.der)


def _authenticode(found):
    """SignedData over a file's Authenticode digest."""
    found.signed = _signed_data(found.der, "it")
    content_type = found.signed["encap_content_info"]["content_type"].dotted
    if content_type != SPC_INDIRECT_DATA:
        raise SignatureError(f"it signs {content_type}, not a file's Authenticode digest")


def _one_signer(found):
    signers = found.signed["signer_infos"]
    if len(signers) != 1:
        raise SignatureError(f"it has {len(signers)} signers, where a release has one")
    found.signer = signers[0]


def _only_a_timestamp_unsigned(found):
    """No unsigned attribute but one RFC 3161 timestamp."""
    unsigned = found.signer["unsigned_attrs"]
    found.attributes = [] if isinstance(unsigned, core.Void) else list(unsigned)
    types = [attribute["type"].dotted for attribute in found.attributes]
    others = [oid for oid in types if oid != RFC3161_TIMESTAMP]
    if others or len(types) > 1:
        what = [_name(oid) for oid in others] or ["a second RFC 3161 timestamp"]
        raise SignatureError("its signer carries " + ", ".join(what) +
                             ", where a release has at most one RFC 3161 timestamp")


def _no_revocation_lists(found):
    _no_crls(found.signed, "it")


def _signer_and_chain(found):
    """The one certificate that signed, parsed whole, on a chain of the set's."""
    found.certificate, others = _signer_certificate(found.signed, found.signer, "its signer")
    found.certificate.native  # parsed whole: the facts are read from it
    found.chain = _chain(found.certificate, others, "it")


def _fit_for_code(found):
    _fit_to_sign_code(found.certificate, "its signer")


def _file_digest(found):
    """The SpcIndirectDataContent it signs, digesting the file with a
    digest fit for signatures."""
    content = found.signed["encap_content_info"]["content"]
    if isinstance(content, core.Void):
        raise SignatureError("it signs no content")
    # The content octets of SpcIndirectDataContent are what is signed.
    found.octets = content.contents
    indirect = SpcIndirectDataContent.load(b"\x30" + _der_length(len(found.octets)) + found.octets, strict=True)
    found.claimed = indirect["message_digest"]
    algorithm = found.claimed["digest_algorithm"]["algorithm"].native
    if algorithm in WEAK:
        raise SignatureError(f"it digests the file with {algorithm.upper()}, which is broken for "
                             "signatures and which a release does not use")


def _signature_verifies(found):
    """Made by the certificate's key over those attributes, no SHA-1 in it."""
    found.value = _verify(found.signer, found.certificate, found.octets, "its signer", weak_allowed=False)


def _of_this_file(found):
    """With the exe given: the digest it signs is this file's."""
    if found.exe is None:
        return
    algorithm = found.claimed["digest_algorithm"]["algorithm"].native
    if algorithm not in HASHES:
        raise SignatureError(f"it digests the file with {algorithm}, which a release does not")
    if found.claimed["digest"].native != pe_layout.Layout(found.exe).authenticode_digest(algorithm):
        raise NotOfThisFile("the Authenticode digest it signs is not this file's: it was made "
                            "over another file")


def _timestamp_verifies(found):
    """A timestamp, if any, signed over this signature's value."""
    for attribute in found.attributes:
        found.timestamp = _check_timestamp(attribute["values"], found.value)


# examine's rules, in order: each refuses what it finds wrong, and reads
# what the ones before it found. A new rule is one entry here.
RULES = (_bounded, _authenticode, _one_signer, _only_a_timestamp_unsigned, _no_revocation_lists,
         _signer_and_chain, _fit_for_code, _file_digest, _signature_verifies, _of_this_file,
         _timestamp_verifies)


def examine(der, exe=None):
    """What the signature is, once it is shown to be the form a release has:
    {"signer": DER, "chain": [DER, ...] (the certificates that issued it, in
    order), "timestamp": None or {"signer", "chain", "time"}}.
    SignatureError, naming what was found, for anything else; NotOfThisFile
    where it does not verify or, with exe given, was made over another file."""
    found = _Found(der, exe)
    try:
        for rule in RULES:
            rule(found)
    except SignatureError:
        raise
    except pe_layout.PEError as error:
        raise SignatureError(f"the file it is on is no PE file: {error}")
    except Exception as error:  # any fault of the parsers is this signature's, and refused
        raise SignatureError(f"it is no PKCS#7 structure that can be read: {_said(error)}")
    return {"signer": found.certificate.dump(), "chain": [c.dump() for c in found.chain],
            "timestamp": found.timestamp}


def check(der, exe, anchors):
    """examine()'s answer as the packer takes it: the signer's certificate
    (DER), whether it is timestamped (timestamp_counts, against anchors), and
    its chain (DER)."""
    found = examine(der, exe)
    return found["signer"], timestamp_counts(found, anchors)[0], found["chain"]


def _pem(ders):
    return "".join("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der).decode("ascii") +
                   "-----END CERTIFICATE-----\n" for der in ders)


def _usages(certificate):
    """The extended key usages a certificate names (dotted), or None."""
    usages = certificate.extended_key_usage_value
    return None if usages is None else [usage.dotted for usage in usages]


def lifetime_signing(certificate_der):
    """Whether the certificate is for Lifetime Signing: what it signs ends
    with it, timestamp or not."""
    return LIFETIME_SIGNING in (_usages(x509.Certificate.load(certificate_der)) or [])


def _anchors(path):
    with open(path, "rb") as bundle:
        data = bundle.read()
    found = []
    for _, _, der in pem.unarmor(data, multiple=True) if b"-----BEGIN" in data else [(None, None, data)]:
        try:
            certificate = x509.Certificate.load(der)
            certificate.native
            found.append(certificate)
        except Exception:  # an anchor file's odd entry: openssl skips it too
            continue
    return found


def _path_to_anchor(leaf, chain, anchors):
    """leaf, the certificates of chain that issued it in turn, and the
    anchor that issued the last of them (or that is it)."""
    path, current = [leaf], leaf
    while True:
        if any(a.dump() == current.dump() for a in anchors) or _self_signed(current):
            return path
        anchor = next((a for a in anchors if _issued(a, current)), None)
        if anchor is not None:
            return path + [anchor]
        issuer = next((c for c in chain if all(c is not p for p in path) and _issued(c, current)), None)
        if issuer is None:
            return path
        path.append(issuer)
        current = issuer


def _unfit_for(path, purpose):
    """The first certificate of path whose extended key usages do not allow
    purpose (Windows' rule: each one that names usages names it, or any
    purpose), as a reason; None when none is."""
    wanted = PURPOSES[purpose][1]
    for certificate in path:
        usages = _usages(certificate)
        if usages is not None and wanted not in usages and ANY_PURPOSE not in usages:
            named = ", ".join(certificate.extended_key_usage_value.native)
            return (f"{_subject(certificate)} on its chain is not for {purpose}: its extended key "
                    f"usage is {named}")
    return None


def chains(leaf, chain, anchors, purpose, at=None):
    """Whether this very certificate (DER) chains to a trust anchor in the PEM
    file anchors, through the certificates the signature holds (chain), for
    purpose ("code signing" or "time stamping"), at the time at (a
    datetime; now when None): openssl finds the chain, and every certificate
    on it, the anchor too, is fit for the purpose. (True, "") or (False, the
    reason)."""
    with tempfile.TemporaryDirectory() as work:
        leaf_path, chain_path = os.path.join(work, "leaf.pem"), os.path.join(work, "chain.pem")
        with open(leaf_path, "w", encoding="ascii") as out:
            out.write(_pem([leaf]))
        command = ["openssl", "verify", "-no-CApath", "-CAfile", anchors, "-purpose", PURPOSES[purpose][0]]
        if chain:
            with open(chain_path, "w", encoding="ascii") as out:
                out.write(_pem(chain))
            command += ["-untrusted", chain_path]
        if at is not None:
            command += ["-attime", str(int(at.timestamp()))]
        try:
            result = subprocess.run(command + [leaf_path], stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True)
        except OSError as error:
            return False, f"openssl cannot be run: {error}"
    if result.returncode != 0 or not result.stdout.strip().endswith(": OK"):
        said = [line.strip() for line in (result.stdout + result.stderr).splitlines()
                if line.strip().startswith("error ")]
        return False, said[0].split(":", 2)[-1].strip() if said else "openssl found no chain"
    try:
        path = _path_to_anchor(x509.Certificate.load(leaf), [x509.Certificate.load(c) for c in chain],
                               _anchors(anchors))
    except OSError as error:
        return False, f"the trust anchors cannot be read: {error}"
    unfit = _unfit_for(path, purpose)
    return (False, unfit) if unfit else (True, "")


def timestamp_counts(found, anchors):
    """Whether examine()'s signature is timestamped as Windows counts it: its
    token's signer chains to anchors for time stamping at the token's time,
    and the signer's certificate is not for Lifetime Signing. (True, "") or
    (False, why not). The packer's README.txt says "timestamped" only for
    this, and the check reads it so."""
    stamp = found["timestamp"]
    if stamp is None:
        return False, "it holds no timestamp"
    if lifetime_signing(found["signer"]):
        return False, ("its signer's certificate is for Lifetime Signing, which ends the signature with "
                       "the certificate, timestamp or not")
    return chains(stamp["signer"], stamp["chain"], anchors, "time stamping", stamp["time"])
