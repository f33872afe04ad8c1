# Sourced by the wrapper scripts that give a test a session of its own. After
# `private_session <name> <tool>...` the listed tools are known to exist (or the script has
# failed loudly), and HOME, XDG_RUNTIME_DIR and the XDG folders point into a temporary folder
# `$scratch` that is removed when the script exits. Whatever the command left running in the
# session (a bus-activated service, a web page's D-Bus proxy) is ended first: such a process
# keeps the test's output open, and the test runner would wait on it until its timeout.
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
  trap 'status=$?; end_leftovers; for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$scratch" 2>/dev/null && break; sleep 0.3; done; exit "$status"' EXIT
  mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache"
  mkdir -m 700 "$scratch/runtime"

  export FOLIVAR_TEST_SESSION="$scratch"
  export HOME="$scratch/home"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  export XDG_DATA_HOME="$scratch/data"
  export XDG_CONFIG_HOME="$scratch/config"
  export XDG_CACHE_HOME="$scratch/cache"
}

# Every process started for the test inherits FOLIVAR_TEST_SESSION, even one started by the
# private bus; a process that has left its parent is still found by its environment. Pure
# shell, no process per candidate: this runs after every test that opens a window.
end_leftovers() {
  local environ pid entry
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    while IFS= read -r -d '' entry; do
      if [ "$entry" = "FOLIVAR_TEST_SESSION=$scratch" ]; then
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
    done 2>/dev/null <"$environ" || true
  done
}
