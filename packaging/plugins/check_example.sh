#!/bin/sh
# An example plugin: prints two numeric samples as the JSON list the agent reads
# (Tags, Value, MetricType; the agent sets metric, endpoint, time and frequency).
# The 1-minute load average and the number of processes, from /proc.
load1=$(cut -d ' ' -f 1 /proc/loadavg)
procs=$(ls /proc | grep -c '^[0-9][0-9]*$')
printf '[{"Tags":"kind=load1","Value":%s,"MetricType":"gauge"},' "$load1"
printf '{"Tags":"kind=processes","Value":%s,"MetricType":"gauge"}]\n' "$procs"
