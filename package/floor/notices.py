"""The notices of what qlookup.exe is made of, for LICENSE.txt (make_zip.py).

The release build's link map says which objects and archive members went
into the exe; linked-components.tsv says, for each, its component, its
licence and where the notice text is; the text itself comes from the
toolchain's installed copyright files, so it is the text of the code that
was linked. A member that no row covers stops the package.
"""
import fnmatch
import os
import re
import textwrap

COPYRIGHT = "/usr/share/doc/{}/copyright"
MINGW_PACKAGE = "mingw-w64-i686-dev"
GCC_PACKAGE = "g++-mingw-w64-i686-win32"
GPL3 = "/usr/share/common-licenses/GPL-3"


class NoticeError(Exception):
    pass


def linked_paths(map_text):
    """(path, member) for each object the map lists as linked, the path as
    the linker found it, made normal."""
    parts = []
    section = map_text.split("Archive member included to satisfy reference by file (symbol)", 1)
    if len(section) != 2:
        raise NoticeError("the link map has no list of the archive members it included")
    members = re.split(r"^(Discarded input sections|Memory Configuration)$", section[1], 1, re.M)[0]
    for path, member in re.findall(r"^(\S+)\(([^()\s]+)\)$", members, re.M):
        parts.append((os.path.normpath(path), member))
    for path in re.findall(r"^LOAD (\S+\.o)$", map_text, re.M):
        parts.append((os.path.normpath(path), None))
    if not parts:
        raise NoticeError("the link map lists nothing that was linked")
    return list(dict.fromkeys(parts))


def covered(map_text, table_path):
    """Each linked (path, member) with the table row that covers it, in the
    map's order. A part that no row covers stops here, naming it."""
    rows = read_table(table_path)
    found, uncovered = [], []
    for path, member in linked_paths(map_text):
        file_name = os.path.basename(path)
        row = row_for(rows, file_name, member)
        if row is None:
            uncovered.append(f"{file_name}({member})" if member else file_name)
        else:
            found.append((path, member, row, rows.index(row)))
    if uncovered:
        raise NoticeError("the link map lists what package/floor/linked-components.tsv does not cover, "
                          "so its licence is unknown: " + ", ".join(dict.fromkeys(uncovered)))
    return found


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                raise NoticeError(f"{path} line {number} has {len(fields)} columns, not 5")
            file_glob, member, component, licence, terms = fields
            rows.append({"file": file_glob, "member": None if member == "-" else re.compile(member),
                         "component": component, "licence": licence, "terms": terms})
    return rows


def row_for(rows, file_name, member):
    for row in rows:
        if not fnmatch.fnmatchcase(file_name, row["file"]):
            continue
        if member is None and row["member"] is None:
            return row
        if member is not None and row["member"] is not None and row["member"].fullmatch(member):
            return row
    return None


def dep5(path):
    """A machine-readable copyright file as its paragraphs: field -> value."""
    with open(path, encoding="utf-8") as copyright_file:
        text = copyright_file.read()
    paragraphs = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields:
            paragraphs.append(fields)
    return paragraphs


def _text(value):
    """A field's continuation lines as plain text ("." is an empty line)."""
    lines = [line[1:] if line.startswith(" ") else line.lstrip("\t") for line in value.split("\n")]
    return "\n".join("" if line.strip() == "." else line.rstrip() for line in lines).strip("\n")


def mingw_terms(paragraphs, upstream_path):
    """(licence, copyright, licence text) of an upstream file: the last
    Files paragraph that matches it, as the format says."""
    found = None
    for paragraph in paragraphs:
        if any(fnmatch.fnmatchcase(upstream_path, pattern)
               for pattern in paragraph.get("Files", "").split()):
            found = paragraph
    if found is None:
        raise NoticeError(f"{MINGW_PACKAGE}'s copyright file has no paragraph for {upstream_path}")
    name, _, text = found["License"].partition("\n")
    if not text.strip():
        text = next((p["License"].partition("\n")[2] for p in paragraphs
                     if "Files" not in p and p.get("License", "").partition("\n")[0] == name), "")
    copyright_lines = "\n".join(line.strip() for line in found["Copyright"].split("\n"))
    return name, copyright_lines, _text(text)


def _between(text, start, end, what):
    at = text.find(start)
    stop = text.find(end, at + len(start)) if at >= 0 else -1
    if at < 0 or stop < 0:
        raise NoticeError(f"{GCC_PACKAGE}'s copyright file no longer has {what} "
                          f"(\"{start}\" ... \"{end}\")")
    return text[at:stop].strip("\n")


def gcc_terms(copyright_path, gpl3_path):
    with open(copyright_path, encoding="utf-8") as copyright_file:
        text = copyright_file.read()
    notice = _between(text, "GCC is Copyright (C)", "\nThe following runtime libraries", "GCC's notice")
    exception = _between(text, "GCC RUNTIME LIBRARY EXCEPTION", "\n\n\n", "the Runtime Library Exception")
    with open(gpl3_path, encoding="utf-8") as gpl:
        return notice, exception, gpl.read().strip("\n")


def _linked_lines(parts):
    """What of a component was linked: each file, with its members."""
    files = {}
    for file_name, member in parts:
        files.setdefault(file_name, [])
        if member:
            files[file_name].append(member)
    listed = [f"{name}: {', '.join(sorted(members))}" if members else name
              for name, members in files.items()]
    return textwrap.fill("Linked: " + "; ".join(listed), width=72, break_on_hyphens=False,
                         subsequent_indent="  ")


def _versioned(package, versions):
    version = versions.get(package)
    return f"{package} {version}" if version else package


def notices(map_text, table_path, versions, copyright_dir=None):
    """The third-party part of LICENSE.txt. versions: package -> version,
    as README.txt names them."""
    def copyright_of(package):
        return (os.path.join(copyright_dir, package, "copyright") if copyright_dir
                else COPYRIGHT.format(package))

    mingw = []
    resolved = {}  # a row's terms -> the text they give

    def resolve(row):
        terms = row["terms"]
        if terms not in resolved:
            if terms == "own":
                resolved[terms] = None  # the MIT licence above
            elif terms.startswith("mingw-w64 "):
                mingw[:] = mingw or dep5(copyright_of(MINGW_PACKAGE))
                name, holders, text = mingw_terms(mingw, terms.split(" ", 1)[1])
                if name != row["licence"]:
                    raise NoticeError(f"package/floor/linked-components.tsv says {row['licence']} for "
                                      f"{terms.split(' ', 1)[1]}, but {MINGW_PACKAGE}'s copyright "
                                      f"file says {name}")
                resolved[terms] = (MINGW_PACKAGE, f"Copyright: {holders}\n\n{text}")
            elif terms == "gcc":
                notice, exception, gpl = gcc_terms(copyright_of(GCC_PACKAGE), GPL3)
                resolved[terms] = (GCC_PACKAGE, f"{notice}\n\n{exception}\n\n{gpl}")
            else:
                raise NoticeError(f"package/floor/linked-components.tsv: unknown terms \"{terms}\"")
        return resolved[terms]

    groups = {}  # (component, licence, package, text) -> members, in the map's order
    first_row = {}  # the same key -> the first table row it came from, for the order
    for path, member, row, index in covered(map_text, table_path):
        terms = resolve(row)
        part = (os.path.basename(path), member)
        if terms is not None:
            key = (row["component"], row["licence"]) + terms
            if part not in groups.setdefault(key, []):
                groups[key].append(part)
            first_row[key] = min(first_row.get(key, index), index)

    sections = []
    shown = set()  # a licence text is given once, at its first component
    for key in sorted(groups, key=first_row.get):
        component, licence, package, text = key
        if text in shown:
            text = "Its notice and licence are those given above for the same package."
        else:
            shown.add(text)
        sections.append(f"{component}, from {_versioned(package, versions)}: {licence}\n\n"
                        f"{_linked_lines(groups[key])}\n\n{text}")
    if not sections:
        return ""
    rule = "-" * 72
    head = ("Third-party notices\n===================\n\n"
            "qlookup.exe is linked statically with the following parts of its\n"
            "toolchain's run time, each under its own terms, given here as the\n"
            "toolchain's copyright files state them.")
    return head + "".join(f"\n\n{rule}\n\n{section}" for section in sections) + "\n"
