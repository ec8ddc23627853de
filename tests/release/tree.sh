# Shared by the release tests: a copy of the source tree without its build
# folders, as a fresh clone would have it.
#   copy_tree SOURCE_DIR DEST
copy_tree() {
  mkdir -p "$2"
  # The files git knows of (tracked or not ignored), as they stand.
  (cd "$1" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$2" 2>/dev/null) ||
    cp -r "$1/." "$2"
  rm -rf "$2/build"
}

# A repository of the tree as it stands, committed on main (GIT_AUTHOR_DATE
# and GIT_COMMITTER_DATE, when set, date the commit).
#   tree_repository SOURCE_DIR DEST
tree_repository() {
  copy_tree "$1" "$2"
  git -C "$2" init -q -b main
  git -C "$2" add -A
  git -C "$2" -c user.name=qlookup -c user.email=qlookup@example.invalid commit -q -m "the tree as it stands"
}
