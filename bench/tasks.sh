#!/bin/sh
# tasks.sh PID OUT: appends "task TID CPUS" to OUT for every thread of
# process PID, CPUS being the processors it may run on (Cpus_allowed_list).
# The REXX contenders call it at their end with the shell's $PPID, so that
# the bench sees where each of their threads (the kernel's bus and service
# threads too) ran.  Regina runs a command from a forked copy of itself,
# which has one thread: PID is that copy, and its parent, the same program,
# is the procedure's process.
pid=$1
parent=$(awk '/^PPid:/ { print $2 }' /proc/"$pid"/status)
if [ -n "$parent" ] && [ "$(readlink /proc/"$parent"/exe)" = "$(readlink /proc/"$pid"/exe)" ]; then
  pid=$parent
fi
exec awk '/^Cpus_allowed_list:/ { n = split(FILENAME, p, "/"); print "task", p[n - 1], $2 }' \
  /proc/"$pid"/task/*/status >>"$2"
