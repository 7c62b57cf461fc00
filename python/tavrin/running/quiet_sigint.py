"""Imported first by the worker pool's fork server: SIGINT is ignored there.

A terminal's Ctrl-C goes to the whole process group. The parent of a scan
handles it and stops its workers; a worker must never see it, not even in
the moments after it is forked, before any of its own code runs. The fork
server hands its signal handlers down to every process it forks, so
ignoring SIGINT in the fork server, before anything else it imports, closes
that window for every worker, including replacements started mid-run.
"""

import signal

signal.signal(signal.SIGINT, signal.SIG_IGN)
