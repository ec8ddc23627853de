"""Where things stand in a PE file (PE32 or PE32+), read from its bytes: the
headers, the data directories, the sections and the certificate table.

Every read is bounds-checked: a file too short or malformed for a PE file
raises PEError with what is wrong, never an IndexError or struct.error, as
verify-release reads files from downloads.
"""
import hashlib
import struct

CERTIFICATE_TABLE = 4  # the data directory of the Authenticode signature
IMPORT_TABLE = 1
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class PEError(ValueError):
    pass


class Layout:
    def __init__(self, data):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise PEError(f"it is {len(data)} bytes without a DOS header (\"MZ\") of 64 bytes")
        self.pe = self._u32(0x3C)
        if self._bytes(self.pe, 4, "the PE signature") != b"PE\0\0":
            raise PEError(f"there is no PE signature at {self.pe:#x}, where the DOS header points")
        self.machine = self._u16(self.pe + 4)
        count = self._u16(self.pe + 6)
        optional_size = self._u16(self.pe + 20)
        self.optional = self.pe + 24
        self.optional_end = self.optional + optional_size
        magic = self._u16(self.optional)
        if magic not in (0x10B, 0x20B):
            raise PEError(f"its optional header's magic is {magic:#x}, neither PE32 nor PE32+")
        self.wide = magic == 0x20B
        self.image_size = self._u32(self.optional + 56)
        self.checksum = self.optional + 64  # the offset of CheckSum
        self.directories = self.optional + (112 if self.wide else 96)
        directory_count = self._u32(self.directories - 4)
        if directory_count <= CERTIFICATE_TABLE or self.directories + 8 * directory_count > self.optional_end:
            raise PEError(f"its optional header holds {directory_count} data directories in "
                          f"{optional_size} bytes")
        self.section_table = self.optional_end
        self._bytes(self.section_table, 40 * count, f"the table of {count} sections")
        # (name, virtual address, virtual size, file offset, size in the file)
        self.sections = []
        for n in range(count):
            at = self.section_table + 40 * n
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, virtual_size, raw, raw_size))

    def _bytes(self, at, size, what):
        if at < 0 or at + size > len(self.data):
            raise PEError(f"{what} at {at:#x} ({size} bytes) lies beyond the end of the file "
                          f"({len(self.data)} bytes)")
        return self.data[at:at + size]

    def _u16(self, at):
        return struct.unpack("<H", self._bytes(at, 2, "a header field"))[0]

    def _u32(self, at):
        return struct.unpack("<I", self._bytes(at, 4, "a header field"))[0]

    def directory_entry(self, index):
        """The file offset of data directory INDEX's entry."""
        return self.directories + 8 * index

    def directory(self, index):
        """Data directory INDEX: (address, size); the certificate table's
        address is a file offset, every other one a virtual address."""
        return struct.unpack("<II", self._bytes(self.directory_entry(index), 8, "a data directory"))

    def offset(self, rva):
        """The file offset of a virtual address."""
        for _, start, size, raw, _ in self.sections:
            if start <= rva < start + size:
                return rva - start + raw
        raise PEError(f"RVA {rva:#x} lies in no section")

    def authenticode_digest(self, algorithm):
        """The file's Authenticode digest: every byte but the CheckSum, the
        certificate table's directory entry and the table itself, in file
        order, as signing computes it. A file without a table whose length
        is no multiple of 8 is hashed with the zeros signing pads it with."""
        digest = hashlib.new(algorithm)
        entry = self.directory_entry(CERTIFICATE_TABLE)
        table, size = self.directory(CERTIFICATE_TABLE)
        end = table if size else len(self.data)
        if not self.checksum + 4 <= entry <= end <= len(self.data):
            raise PEError(f"its certificate table at {table:#x} lies inside its headers")
        digest.update(self.data[:self.checksum])
        digest.update(self.data[self.checksum + 4:entry])
        digest.update(self.data[entry + 8:end])
        if not size:
            digest.update(b"\0" * (-end % 8))
        return digest.digest()

    def signature(self):
        """The PKCS#7 signature in the certificate table, or None where the
        file has no table. Only the form Authenticode signing writes is
        taken: one WIN_CERTIFICATE of revision 2.0 holding PKCS_SIGNED_DATA,
        8-byte aligned, its length padded with zeros to 8 bytes, ending the
        file. Anything else raises PEError, saying what it found."""
        table, size = self.directory(CERTIFICATE_TABLE)
        if size == 0 and table == 0:
            return None
        if size < 8 or table % 8 or size % 8:
            raise PEError(f"its certificate table ({size} bytes at {table:#x}) is not 8-byte aligned "
                          "or too short for a WIN_CERTIFICATE")
        if table + size > len(self.data):
            raise PEError(f"its certificate table ({size} bytes at {table:#x}) lies beyond the end "
                          f"of the file ({len(self.data)} bytes)")
        if table + size != len(self.data):
            raise PEError(f"its certificate table ends at {table + size:#x}, but the file goes on to "
                          f"{len(self.data):#x}: bytes outside the signature")
        length, revision, kind = struct.unpack("<IHH", self._bytes(table, 8, "the WIN_CERTIFICATE"))
        if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            raise PEError(f"its WIN_CERTIFICATE is of revision {revision:#06x} and type {kind:#06x}, "
                          "not revision 2.0 with PKCS_SIGNED_DATA")
        if not 8 < length <= size or size - length >= 8:
            raise PEError(f"its WIN_CERTIFICATE says {length} bytes in a table of {size}: more than "
                          "one certificate, or padding that is not padding")
        # The signature is one DER SEQUENCE; signers pad it with zeros to 8
        # bytes, inside the WIN_CERTIFICATE's length or after it.
        content = self.data[table + 8:table + size]
        end = _der_length(content)
        if end is None or end > length - 8 or size - 8 - end >= 8:
            raise PEError("its WIN_CERTIFICATE does not hold one DER structure followed by at most "
                          "7 bytes of padding")
        if content[end:].strip(b"\0"):
            raise PEError("the padding after its signature is not zeros")
        return content[:end]


def _der_length(data):
    """The length of the DER SEQUENCE data begins with, header included."""
    if len(data) < 2 or data[0] != 0x30:
        return None
    if data[1] < 0x80:
        return 2 + data[1]
    count = data[1] & 0x7F
    if not 1 <= count <= 4 or len(data) < 2 + count:
        return None
    return 2 + count + int.from_bytes(data[2:2 + count], "big")
