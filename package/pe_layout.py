"""Where things stand in a PE file (PE32 or PE32+), read from its bytes: the
headers, the data directories, the sections and the certificate table."""
import struct

CERTIFICATE_TABLE = 4  # the data directory of the Authenticode signature
IMPORT_TABLE = 1


class Layout:
    def __init__(self, data):
        self.data = data
        self.pe = self._u32(0x3C)
        self.machine = self._u16(self.pe + 4)
        count = self._u16(self.pe + 6)
        optional_size = self._u16(self.pe + 20)
        self.optional = self.pe + 24
        self.optional_end = self.optional + optional_size
        self.wide = self._u16(self.optional) == 0x20B
        self.image_size = self._u32(self.optional + 56)
        self.checksum = self.optional + 64  # the offset of CheckSum
        self.directories = self.optional + (112 if self.wide else 96)
        self.section_table = self.optional_end
        # (name, virtual address, virtual size, file offset, size in the file)
        self.sections = []
        for n in range(count):
            at = self.section_table + 40 * n
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, virtual_size, raw, raw_size))

    def _u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def _u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def directory_entry(self, index):
        """The file offset of data directory INDEX's entry."""
        return self.directories + 8 * index

    def directory(self, index):
        """Data directory INDEX: (address, size); the certificate table's
        address is a file offset, every other one a virtual address."""
        return struct.unpack_from("<II", self.data, self.directory_entry(index))

    def offset(self, rva):
        """The file offset of a virtual address."""
        for _, start, size, raw, _ in self.sections:
            if start <= rva < start + size:
                return rva - start + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")
