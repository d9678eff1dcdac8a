#!/usr/bin/env python3
"""A process for `make run` whose executable memory holds the standard
anti-malware test string: an anonymous read-write-execute mapping. The text
is joined here at run time so that this file itself does not hold it. In
prevention the agent's memory scan ends the process within about 5 seconds
of its start; otherwise it waits 60 seconds and says it was left alone."""
import mmap
import os
import sys
import time

text = ("STANDARD-ANTIVIRUS" + "-TEST-FILE").encode()
region = mmap.mmap(-1, 65536, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
                   prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
region.write(text)
print(f"pid {os.getpid()}: test string in executable memory, waiting", flush=True)
time.sleep(60)
print("still running: memory protection did not act", flush=True)
sys.exit(1)
