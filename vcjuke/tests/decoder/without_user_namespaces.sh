#!/bin/sh
# Runs a test program in a user namespace that may make no other, as on a
# kernel without user namespaces: decoder workers then go on without
# namespaces of their own. Exits 77 (skipped) where no user namespace can be
# made at all.
#   without_user_namespaces.sh PROGRAM [ARGUMENT ...]
unshare -U -r true 2>/dev/null || exit 77
exec unshare -U -r sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec "$@"' sh "$@"
