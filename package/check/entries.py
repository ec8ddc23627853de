"""The zip's directory and entries, read as hostile: bounded on what the
directory declares before any entry is read or split, then read against
their CRCs; and SHA256SUMS against the other three."""
import collections
import hashlib
import os
import re
import struct
import zipfile

from floor import contract
from floor.refusals import MAX_PROBLEMS, NotTheRelease, bad_zip, shown

MAX_ENTRY = 16 << 20  # a release is well under 1 MiB
MAX_ZIP = 4 * MAX_ENTRY
MAX_ENTRIES = 16  # a release has four; a few more are named, not read
MAX_DIRECTORY = 64 << 10
MAX_README = 64 << 10
# What each entry's format needs, checked on the sizes the directory declares
# before an entry is read or split: SHA256SUMS is three short lines, the
# exe some 90 KiB with its signature, LICENSE.txt the licences' texts.
ENTRY_BOUNDS = {"qlookup.exe": 4 << 20, "README.txt": MAX_README, "LICENSE.txt": 1 << 20,
                "SHA256SUMS": 1024}
METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)


def end_record(path, size):
    """The zip's end of central directory record, read before anything else
    of it: (entries, directory size). A release has four entries in a small
    directory; a zip that claims more is refused before it is read."""
    with open(path, "rb") as given:
        given.seek(max(0, size - (22 + 0xFFFF)))
        tail = given.read()
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        raise bad_zip("is not a zip, or is truncated (it has no end of central directory record)")
    disk, start_disk, here, total, directory_size, _ = struct.unpack_from("<HHHHII", tail, at + 4)
    if total == 0xFFFF or directory_size == 0xFFFFFFFF or (at >= 20 and tail[at - 20:at - 16] == b"PK\x06\x07"):
        raise bad_zip("is a Zip64 archive, which no release is")
    if disk or start_disk or here != total:
        raise bad_zip("spans several disks, which no release does")
    if total > MAX_ENTRIES or directory_size > MAX_DIRECTORY:
        raise bad_zip(f"declares {total} entries in a directory of {directory_size} bytes; a release "
                      f"has {len(contract.ENTRIES)}")
    return total, directory_size


def open_zip(path):
    """The zip's directory, bounded: the open archive and its entries."""
    if not os.path.exists(path):
        raise bad_zip("no such file")
    if os.path.isdir(path):
        raise bad_zip("is a folder, not a zip")
    size = os.path.getsize(path)
    if size == 0:
        raise bad_zip("is empty")
    if size > MAX_ZIP:
        raise bad_zip(f"is {size} bytes, far larger than a release can be")
    end_record(path, size)
    try:
        archive = zipfile.ZipFile(path)
        entries = archive.infolist()
    except (zipfile.BadZipFile, OSError, EOFError, ValueError, NotImplementedError) as error:
        raise bad_zip(f"is not a zip, or is truncated ({error})")
    total = 0
    for entry in entries:
        name = shown(entry.filename)
        if entry.file_size > MAX_ENTRY:
            raise bad_zip(f"{name} declares {entry.file_size} bytes, far more than a release's "
                          f"entry can be (at most {MAX_ENTRY})")
        bound = ENTRY_BOUNDS.get(entry.filename)
        if bound is not None and entry.file_size > bound:
            raise bad_zip(f"{name} declares {entry.file_size} bytes; a release's {name} is at most "
                          f"{bound}, so it is not read")
        total += entry.file_size
        if entry.flag_bits & 0x1:
            raise bad_zip(f"{name} is encrypted, which no release is: it cannot be checked")
        if entry.compress_type not in METHODS:
            raise bad_zip(f"{name} is packed with compression method {entry.compress_type}, "
                          "which cannot be read")
    if total > MAX_ENTRY:
        raise bad_zip(f"its entries declare {total} bytes in all, far more than a release holds")
    return archive, entries


def layout_problems(entries):
    """How the entry list is not the release's: names that land elsewhere,
    names twice, entries it has not or lacks, another order, compression."""
    names = [entry.filename for entry in entries]
    release = list(contract.ENTRIES)
    problems = []
    for name in names:
        if re.search(r"[/\\:]", name) or name in (".", ".."):
            problems.append(f"the zip holds {shown(name)}, a name with a folder or a drive in it: "
                            "unpacked, it lands elsewhere or over another file")
    counted = collections.Counter(name.casefold() for name in names)
    for folded, count in counted.items():
        if count > 1:
            same = sorted({shown(name) for name in names if name.casefold() == folded})
            problems.append(f"the zip holds {' and '.join(same) if len(same) > 1 else same[0]} "
                            f"{count} times: an unpacker writes one of them, which may not be "
                            "the one checked")
    for name in dict.fromkeys(names):
        if name not in release and not re.search(r"[/\\:]", name) and counted[name.casefold()] == 1:
            problems.append(f"the zip holds {shown(name)}, which the release does not have")
    for name in release:
        if name not in names:
            problems.append(f"the zip lacks {name}, which the release has")
    if not problems and names != release:
        problems.append(f"the zip's entries are in the order {', '.join(names)}; the release's "
                        f"are {', '.join(release)}")
    for entry in entries:
        if entry.compress_type != zipfile.ZIP_STORED and entry.filename in release:
            problems.append(f"{entry.filename} is compressed (method {entry.compress_type}), where "
                            "the release stores every entry as it is")
    return problems


def read_zip(path):
    """The zip's directory checked, then its entries read: name -> bytes,
    and the ZipInfo list."""
    archive, entries = open_zip(path)
    problems = layout_problems(entries)
    if problems:
        raise NotTheRelease(*problems)
    files = {}
    for entry in entries:
        try:
            with archive.open(entry) as member:
                files[entry.filename] = member.read(MAX_ENTRY + 1)
        except zipfile.BadZipFile as error:
            if "CRC" in str(error):
                raise bad_zip(f"{entry.filename}'s bytes do not match its CRC-32: the zip is damaged")
            raise bad_zip(f"{entry.filename} cannot be read: {shown(str(error))}")
        except (OSError, EOFError, ValueError, NotImplementedError) as error:
            raise bad_zip(f"{entry.filename} cannot be read: {shown(str(error))}")
    return files, entries


def check_sums(files):
    """SHA256SUMS: one line for each of the other three, in their order,
    each their checksum."""
    text = files["SHA256SUMS"].decode("ascii", "replace")
    summed = list(contract.SUMMED)
    listed, problems = {}, []
    for number, line in enumerate(text.splitlines(), 1):
        if len(problems) > MAX_PROBLEMS:
            break  # no more are named than are printed
        found = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if not found:
            problems.append(f"SHA256SUMS line {number} is not a checksum and a name: \"{shown(line)}\"")
            continue
        digest, name = found.groups()
        if name in listed:
            problems.append(f"SHA256SUMS lists {shown(name)} twice")
        listed[name] = digest
    if not problems and list(listed) != summed:
        problems.append(f"SHA256SUMS lists {', '.join(map(shown, listed))}; the release lists "
                        f"{', '.join(summed)}")
    for name in summed:
        if name in listed and hashlib.sha256(files[name]).hexdigest() != listed[name]:
            problems.append(f"SHA256SUMS: {name} does not have the checksum listed for it")
    if problems:
        raise NotTheRelease(*problems)
    print("SHA256SUMS: the three files have the checksums listed")
