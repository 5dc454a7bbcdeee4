#!/bin/sh
# tasks.sh PID OUT: appends "task TID CPUS" to OUT for every thread of
# process PID, CPUS being the processors it may run on (Cpus_allowed_list).
# The REXX contenders call it at their end, so that the bench sees where
# each of their threads (the kernel's bus and service threads too) ran.
exec awk '/^Cpus_allowed_list:/ { n = split(FILENAME, p, "/"); print "task", p[n - 1], $2 }' \
  /proc/"$1"/task/*/status >>"$2"
