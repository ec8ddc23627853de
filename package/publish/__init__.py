"""Publishing a release: scripts/release (release.py), the set's facts and
writer (release_set.py), and the published formats, each a module with
files(facts), the format's files from the facts, and problems(files,
facts), what the files say otherwise when read back as their consumer
reads them."""
import json


class Problems(list):
    """What a read-back found: check() adds what when condition fails."""

    def check(self, condition, what):
        if not condition:
            self.append(what)


def json_file(document):
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def read_json(files, path):
    """(the document, None), or (None, the problem) when it does not read as JSON."""
    try:
        return json.loads(files[path].decode("utf-8")), None
    except (KeyError, UnicodeDecodeError, ValueError) as error:
        return None, f"{path} does not read as JSON ({error})"
