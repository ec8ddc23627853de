"""What a check knows once the zip is read: one frozen value that every
step of verify-release reads."""
import argparse
from dataclasses import dataclass

from check import debian_root


@dataclass(frozen=True)
class Check:
    args: argparse.Namespace
    zip_name: str  # the zip's path, shown
    files: dict  # entry name -> bytes
    given: bytes  # the zip's own bytes
    readme: dict  # README.txt's build facts
    der: bytes  # the signature, None when unsigned
    facts: dict  # the signer's facts, None when unsigned
    in_root: bool = False

    @property
    def archive(self):
        """Where the root's packages come from, and whose key vouches for them."""
        return debian_root.Archive(self.args.mirror, self.args.archive_key)
