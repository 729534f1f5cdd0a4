# Sourced by the wrappers that start test servers for one command (with-delegated-stack.sh,
# with-private-synapse.sh): the servers are stopped on every way out of the wrapper.
#   guard_stop='commands that stop the servers'   (run once, at the wrapper's exit)
#   run_guarded COMMAND [ARGS...]                  (runs it, exits with its status)
# The command runs in the background, so that TERM, INT or HUP to the wrapper are handled at
# once (a shell runs a trap only after its foreground command ended): the command gets TERM and
# the servers are stopped. A wrapper killed outright runs no trap: for that, the wrappers also
# hand the servers to owner_watch.py.
guard_stop=
guard_child=
guard_done=0
guard_exit() {
  if [ -n "$guard_child" ]; then kill -TERM "$guard_child" 2>/dev/null; fi
  [ "$guard_done" = 1 ] && return
  guard_done=1
  eval "$guard_stop"
}
trap guard_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
run_guarded() {
  "$@" &
  guard_child=$!
  wait "$guard_child"
  guard_rc=$?
  guard_child=
  exit $guard_rc
}
