"""Packing the release zip: the packer, signing."""
