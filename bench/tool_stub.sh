#!/bin/sh
# Light stand-in for the agent tools (manage_agents, ossec-control) in the
# benchmark's sandboxes: it costs about a millisecond, so the figures show
# what the enrolment itself costs rather than the start-up of a heavier stub.
#
# Each run appends one tab-separated line to $LUMIVAR_STUB_LOG:
#   seconds since boot (from /proc/uptime), tool name, arguments, first line
#   of standard input
# and exits 0. Builtins only: no further process is started.
read -r uptime _ < /proc/uptime
input=
IFS= read -r input || true
printf '%s\t%s\t%s\t%s\n' "$uptime" "${0##*/}" "$*" "$input" >> "${LUMIVAR_STUB_LOG:-/var/ossec/logs/stub-calls.tsv}"
