#!/usr/bin/env python3
"""A benchmark program with bounds leaves its --benchmark_out file whole: read back by a JSON
reader, it holds an entry for every line of the table the run printed, and the program's name; the
bounds' rounds, run after the table, leave it as it was. The program may fail its bounds (a
sanitizer build is too slow to hold them): the file is checked either way, a sanitizer's report
fails the test.
  fichier_sortie_test.py PROGRAMME FILTRE"""

import json
import os
import re
import subprocess
import sys
import tempfile

programme, filtre = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as dossier:
    sortie = os.path.join(dossier, "sortie.json")
    execution = subprocess.run(
        [programme, f"--benchmark_filter={filtre}", "--benchmark_min_time=0.01", f"--benchmark_out={sortie}"],
        env=dict(os.environ, QR_BENCH_TOURS="2"), capture_output=True, text=True, errors="replace")
    print(execution.stdout, execution.stderr, sep="\n")
    if execution.returncode not in (0, 1) or "Sanitizer" in execution.stderr:
        sys.exit(f"le programme a échoué ({execution.returncode})")
    try:
        with open(sortie, encoding="utf-8") as f:
            lu = json.load(f)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        sys.exit(f"fichier de sortie illisible : {e}")

# The table's lines, without the colours it is printed in: "nom  temps ns  cpu ns  itérations".
texte = re.sub(r"\x1b\[[0-9;]*m", "", execution.stdout)
table = re.findall(r"^(\S+)\s+[\d.]+ \w?s\s+[\d.]+ \w?s\s+\d+", texte, re.MULTILINE)
noms = [b["name"] for b in lu["benchmarks"]]
if not table or noms != table:
    sys.exit(f"le fichier tient {noms}, la table {table}")
if lu["context"]["executable"] != programme:
    sys.exit(f"le fichier nomme le programme {lu['context']['executable']!r}")
