# Sourced by the wrapper scripts that give a test a session of its own. After
# `private_session <name> <tool>...` the listed tools are known to exist (or the script has
# failed loudly), and HOME, XDG_RUNTIME_DIR and the XDG folders point into a temporary folder
# `$scratch` that is removed when the script exits.
private_session() {
  local name=$1
  shift
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$name: $tool is missing (scripts/install-deps.sh installs it)" >&2
      exit 1
    fi
  done

  scratch=$(mktemp -d "${TMPDIR:-/tmp}/folivar-${name#with-}.XXXXXX")
  # A web page's helper processes may still write their caches for a moment after the test
  # has ended; the removal waits for them and never turns a passed test into a failure.
  trap 'status=$?; for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && break; sleep 0.3; done; exit "$status"' EXIT
  mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache"
  mkdir -m 700 "$scratch/runtime"

  export HOME="$scratch/home"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  export XDG_DATA_HOME="$scratch/data"
  export XDG_CONFIG_HOME="$scratch/config"
  export XDG_CACHE_HOME="$scratch/cache"
}
