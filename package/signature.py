"""An Authenticode signature's content, checked before anything uses it.

A signature from a download is hostile until checked: asn1crypto, a
library made for reading CMS, parses the parts read here, and only the form
that signing a release gives is taken: one signer, named by issuer and
serial number, whose certificate the signature holds, and no
unauthenticated attribute but at most one RFC 3161 timestamp (so no nested
signature and no unauthenticated blob).
"""
from asn1crypto import cms, core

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


class SignatureError(ValueError):
    pass


def _name(oid):
    return NAMES.get(oid, f"an unknown attribute {oid}")


def _signed_data(der, what):
    info = cms.ContentInfo.load(der, strict=True)
    if info["content_type"].dotted != SIGNED_DATA:
        raise SignatureError(f"{what} holds {info['content_type'].dotted}, not PKCS#7 signed data")
    return info["content"]


def check(der):
    """The signer's certificate (DER) and whether the signature is
    timestamped; SignatureError, naming what was found, for anything but
    the form a release has."""
    try:
        signed = _signed_data(der, "it")
        content_type = signed["encap_content_info"]["content_type"].dotted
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
        for attribute in attributes:
            values = attribute["values"]
            if len(values) != 1:
                raise SignatureError(f"its RFC 3161 timestamp attribute holds {len(values)} values")
            token = _signed_data(values[0].dump(), "its timestamp")
            if token["encap_content_info"]["content_type"].dotted != TST_INFO:
                raise SignatureError("its RFC 3161 timestamp holds no timestamp information")
        sid = signer["sid"]
        if sid.name != "issuer_and_serial_number":
            raise SignatureError("its signer names its certificate by key identifier, not by issuer "
                                 "and serial number")
        wanted = sid.chosen
        certificates = signed["certificates"]
        for candidate in [] if isinstance(certificates, core.Void) else certificates:
            if candidate.name != "certificate":
                continue
            certificate = candidate.chosen
            if (certificate.issuer == wanted["issuer"]
                    and certificate.serial_number == wanted["serial_number"].native):
                certificate.native  # parsed whole: the facts are read from it
                return certificate.dump(), bool(found)
    except (ValueError, TypeError, KeyError) as error:
        if isinstance(error, SignatureError):
            raise
        raise SignatureError(f"it is no PKCS#7 structure that can be read: "
                             f"{str(error).splitlines()[0]}")
    raise SignatureError("it does not hold its signer's certificate")
