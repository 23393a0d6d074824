"""Runs every bench_*.py in this folder in turn; extra arguments (e.g. --quick)
are passed on to each."""
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
failed = []
for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    name = os.path.basename(script)
    print(f"\n### {name}", flush=True)
    if subprocess.run([sys.executable, script, *sys.argv[1:]]).returncode != 0:
        failed.append(name)
if failed:
    sys.exit(f"failed: {', '.join(failed)}")
