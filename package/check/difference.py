"""Where a zip differs from the one its commit makes, said entry by entry:
the entry's fields, the exe's first differing offset and the part of the PE
file it falls in, a text's first differing line."""
import zipfile

from floor import pe_layout
from floor.refusals import shown


def region(data, offset):
    """The part of a PE file that a file offset falls in."""
    try:
        pe = pe_layout.Layout(data)
    except pe_layout.PEError:
        return "a file that is no PE file"
    if offset < 0x40:
        return "the DOS header"
    if offset < pe.pe:
        return "the DOS stub"
    if offset < pe.optional:
        return "the PE signature and COFF file header"
    if offset < pe.optional_end:
        if pe.checksum <= offset < pe.checksum + 4:
            return "the optional header's CheckSum"
        entry = pe.directory_entry(pe_layout.CERTIFICATE_TABLE)
        if entry <= offset < entry + 8:
            return "the optional header's certificate table entry"
        if offset >= pe.directories:
            return f"the optional header's data directory {(offset - pe.directories) // 8}"
        return "the optional header"
    if offset < pe.section_table + 40 * len(pe.sections):
        return f"the section table (entry {(offset - pe.section_table) // 40 + 1})"
    cert_offset, cert_size = pe.directory(pe_layout.CERTIFICATE_TABLE)
    if cert_size and cert_offset <= offset < cert_offset + cert_size:
        return "the certificate table (the signature)"
    for name, _, _, raw, raw_size in pe.sections:
        if raw <= offset < raw + raw_size:
            return f"section {name} (+{offset - raw:#x})"
    return "no section: padding or data after the last section"


def exe_difference(released, rebuilt):
    offset = next((n for n, (a, b) in enumerate(zip(released, rebuilt)) if a != b),
                  min(len(released), len(rebuilt)))
    lines = [f"qlookup.exe: the zip's ({len(released)} bytes) and the rebuilt one ({len(rebuilt)} "
             f"bytes) first differ at offset {offset:#x} ({offset}), in {region(released, offset)}"]
    # The CheckSum follows any change; say where the change itself is.
    beyond = next((n for n, (a, b) in enumerate(zip(released, rebuilt))
                   if a != b and "CheckSum" not in region(released, n)), None)
    if beyond is not None and beyond != offset:
        lines.append(f"qlookup.exe: past the CheckSum, they first differ at offset {beyond:#x} "
                     f"({beyond}), in {region(released, beyond)}")
    return lines


def text_difference(name, released, rebuilt):
    ours = released.decode("utf-8", "replace").splitlines()
    theirs = rebuilt.decode("utf-8", "replace").splitlines()
    for number, (a, b) in enumerate(zip(ours, theirs), 1):
        if a != b:
            return [f"{name} differs from the release's at line {number}:",
                    f"  the zip:     \"{shown(a)}\"", f"  the release: \"{shown(b)}\""]
    longer = "the zip's" if len(ours) > len(theirs) else "the release's"
    return [f"{name}: {longer} goes on past line {min(len(ours), len(theirs))}"
            if len(ours) != len(theirs) else f"{name} differs from the release's in its line ends"]


ENTRY_FIELDS = (("date_time", "time"), ("external_attr", "attributes"), ("create_system", "system"),
                ("extra", "extra field"), ("comment", "comment"), ("flag_bits", "flags"),
                ("internal_attr", "internal attributes"), ("create_version", "version made by"),
                ("extract_version", "version needed"))


def entry_field(info, field):
    value = getattr(info, field)
    if field == "date_time":
        return "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}".format(*value)
    if isinstance(value, int):
        return f"{value:#x}"
    return shown(repr(value))


def explain(given, rebuilt):
    """Where two zips with the same entry names differ."""
    with zipfile.ZipFile(rebuilt) as release, zipfile.ZipFile(given) as zip_file:
        lines = []
        for ours, theirs in zip(zip_file.infolist(), release.infolist()):
            for field, what in ENTRY_FIELDS:
                if getattr(ours, field) != getattr(theirs, field):
                    lines.append(f"{ours.filename}: its {what} is {entry_field(ours, field)}, the "
                                 f"release's {entry_field(theirs, field)}")
            a, b = zip_file.read(ours), release.read(theirs)
            if a != b:
                lines += exe_difference(a, b) if ours.filename == "qlookup.exe" \
                    else text_difference(ours.filename, a, b)
        if zip_file.comment != release.comment:
            lines.append(f"the zip's comment is {shown(repr(zip_file.comment))}, the release's "
                         f"{shown(repr(release.comment))}")
    return lines
