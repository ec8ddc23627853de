"""verify-release's readers and steps, each callable alone (verify_release.py
calls them in order)."""
