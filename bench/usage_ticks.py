"""Prints "busy total ours": the machine's busy and total CPU ticks, and the ticks of
the process given as argument with every process below it (reaped ones counted
through their parents' child times). Over a run, busy minus ours is what other
processes took. Used by the bench scripts."""
import os
import sys

root = int(sys.argv[1])
stats = {}
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        raw = open("/proc/%s/stat" % pid).read()
    except OSError:
        continue
    f = raw[raw.rindex(")") + 2:].split()
    stats[int(pid)] = (int(f[1]), sum(int(x) for x in f[11:15]))


def ours(pid):
    while pid > 1:
        if pid == root:
            return True
        pid = stats.get(pid, (0, 0))[0]
    return False


cpu = [int(x) for x in open("/proc/stat").readline().split()[1:]]
print(sum(cpu) - cpu[3] - cpu[4], sum(cpu), sum(t for p, (pp, t) in stats.items() if ours(p)))
