#!/bin/bash
# Runs one test program. As root it runs in a process namespace of its own with its own
# /proc, so a test that ends programs by name reaches only the programs it started, never
# another checkout's or the user's running service; a bash as the namespace's first process
# collects orphaned programs, and whatever still runs when the test program ends goes with
# the namespace. Without root (or where namespaces are not allowed) it runs as it is.
if [ "$(id -u)" = 0 ] && unshare -p -f --mount-proc true 2>/dev/null; then
  exec unshare -p -f --kill-child --mount-proc bash -c '"$@"; exit $?' own-processes "$@"
fi
exec "$@"
