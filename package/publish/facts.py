"""The facts of a release, worked out once (release_set.release_facts), that
every published file is filled from."""
from dataclasses import dataclass


class ReleaseError(Exception):
    pass


@dataclass(frozen=True)
class Component:
    """A part of the toolchain that the exe links, and its Debian package."""
    component: str
    package: str
    version: str
    architecture: str
    distro: str
    licences: tuple = ()
    files: tuple = ()


@dataclass(frozen=True)
class Facts:
    version: str
    commit: str
    commit_time: int  # seconds since 1970, UTC
    zip: str  # the zip's file name
    zip_sha256: str
    exe_sha256: str
    entries: tuple
    folder: str  # where this version's files are downloaded from, ending in /
    folder_template: str  # the same, {version} standing for the version
    homepage: str
    publisher: str
    identifier: str  # winget's PackageIdentifier
    short_description: str
    description: str
    components: tuple = ()  # of Component

    @property
    def zip_url(self):
        return self.folder + self.zip
