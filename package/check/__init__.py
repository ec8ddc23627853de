"""Checking a download: verify-release, its readers, the Debian root."""
