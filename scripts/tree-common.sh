# Sourced by the scripts that configure build trees.

# CMake refuses a tree whose cache it wrote at another path: a clone moved
# since, or a tree configured at the test command's fixed path, which only
# that command's mount namespace shows. Such a tree is of no use here: it is
# removed, with a line saying so, and the configure after starts afresh (the
# compiler cache keeps the rebuild short). A path that leads to this tree
# by another name (a link) is the same tree.
tree_fit() {
  local tree=$1 made
  [ -f "$tree/CMakeCache.txt" ] || return 0
  made=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$tree/CMakeCache.txt")
  [ -n "$made" ] || return 0
  [ "$made/CMakeCache.txt" -ef "$tree/CMakeCache.txt" ] && return 0
  echo "$tree: configured at $made, which is not this folder; removed, to be configured afresh"
  rm -rf "$tree"
}
