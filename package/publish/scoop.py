"""Scoop's manifest for a bucket, with checkver and autoupdate; off GitHub,
the file beside the versions' folders that checkver reads."""
import re

from floor import contract
from publish import Problems, json_file, read_json
from publish.facts import ReleaseError

LATEST_REGEX = r"^([0-9]+\.[0-9]+\.[0-9]+)\s*$"
LATEST_PATH = f"latest/{contract.LATEST}"  # where the set holds it


def on_github(facts):
    """The owner and repository of a release URL on GitHub's releases. Its
    host in another spelling (capitals, www.) is refused: checkver would
    take the address for one off GitHub."""
    host = re.match(r"https://([^/]*)", facts.folder_template)
    if host and host.group(1).lower() in ("github.com", "www.github.com") and host.group(1) != "github.com":
        raise ReleaseError(f"QLOOKUP_RELEASE_URL spells GitHub's host as {host.group(1)}: write it "
                           "https://github.com/OWNER/REPOSITORY/releases/download/v{version}/")
    return re.fullmatch(r"https://github\.com/([^/]+)/([^/]+)/releases/download/.*", facts.folder_template)


def latest_address(facts):
    """Off GitHub, where Scoop's checkver finds the newest version: a file
    beside the versions' folders that each release replaces, so the page
    names one version and no order of a listing counts."""
    template = facts.folder_template
    before = template[:template.index("{version}")]
    scheme_host = re.match(r"https://[^/]*", before).group(0)
    if len(before) == len(scheme_host):
        raise ReleaseError("QLOOKUP_RELEASE_URL has {version} in its host name, so no address "
                           "beside the versions' folders stays the same for Scoop's checkver: "
                           "put {version} in the path")
    return before[:before.rindex("/") + 1] + contract.LATEST


def files(facts):
    template = facts.folder_template.rstrip("/") + "/"
    github = on_github(facts)
    if github:
        checkver = {"github": f"https://github.com/{github.group(1)}/{github.group(2)}"}
    else:
        checkver = {"url": latest_address(facts), "regex": LATEST_REGEX}
    autoupdate_folder = template.replace("{version}", "$version")
    made = {contract.SCOOP_MANIFEST: json_file({
        "version": facts.version,
        "description": facts.short_description,
        "homepage": facts.homepage,
        "license": "MIT",
        "url": facts.zip_url,
        "hash": facts.zip_sha256,
        "bin": contract.EXE,
        "checkver": checkver,
        "autoupdate": {
            "url": autoupdate_folder + contract.zip_name("$version"),
            "hash": {"url": "$baseurl/" + contract.sums_name("$version")},
        },
    })}
    if not github:
        made[LATEST_PATH] = f"{facts.version}\n".encode("ascii")
    return made


def problems(files, facts):
    path = contract.SCOOP_MANIFEST
    scoop, problem = read_json(files, path)
    if problem:
        return [problem]
    found = Problems()
    found.check(scoop.get("version") == facts.version and scoop.get("url") == facts.zip_url and
                scoop.get("hash") == facts.zip_sha256 and scoop.get("homepage") == facts.homepage,
                f"{path}: its version, url, hash or homepage is not the release's")
    autoupdate = scoop.get("autoupdate") or {}
    found.check(str(autoupdate.get("url")).replace("$version", facts.version) == facts.zip_url,
                f"{path}: autoupdate's url does not give this version's zip")
    checkver = scoop.get("checkver") or {}
    if on_github(facts):
        found.check(set(checkver) == {"github"}, f"{path}: checkver is not the GitHub releases'")
    else:
        latest = files.get(LATEST_PATH, b"").decode("ascii", "replace")
        matched = re.search(str(checkver.get("regex")), latest)
        found.check(checkver.get("url") == latest_address(facts) and matched and matched.group(1) == facts.version,
                    f"{path}: checkver does not find {facts.version} in {LATEST_PATH}")
    return found
