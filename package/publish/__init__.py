"""The published formats of a release, each a module with files(facts), the
format's files from the facts, and problems(files, facts), what the files
say otherwise when read back as their consumer reads them."""
