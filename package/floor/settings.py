"""The settings a release is made from, as cmake/settings.tsv lists them:
the table the configure step's checks, scripts/release's re-check of the
cache and its build's -D list all come from."""
import os
from dataclasses import dataclass

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the repository
TABLE = os.path.join(TOP, "cmake", "settings.tsv")
COLUMNS = ("name", "check", "release", "default", "example", "description", "form")


@dataclass(frozen=True)
class Setting:
    name: str
    check: str  # which check of QlookupSettings.cmake its value must pass; "" for none
    release: str  # "required", "signing" or ""
    default: str
    example: str
    description: str
    form: str


def read(path=TABLE):
    """The table's rows, in its order; "-" stands for an empty column."""
    rows = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            if line.startswith("QLOOKUP_"):
                fields = line.rstrip("\n").split("\t")
                if len(fields) != len(COLUMNS):
                    raise ValueError(f"{path}: a row of {len(fields)} columns, not {len(COLUMNS)}: {line.strip()}")
                rows.append(Setting(*("" if field == "-" else field for field in fields)))
    return rows
