#!/usr/bin/env python3
# Copies the MLS working group's test vector files that the tests read into tests/vecteurs-mls/,
# keeping only the cases of cipher suite 1 (cases without a suite are kept), one case per line.
#   scripts/vecteurs-mls-suite1.py FOLDER_OF_THE_WORKING_GROUPS_FILES
import json
import os
import sys

FICHIERS = ["crypto-basics", "deserialization", "key-schedule", "message-protection", "messages",
            "psk_secret", "secret-tree", "transcript-hashes", "tree-math", "welcome",
            "tree-operations", "tree-validation", "treekem", "passive-client-welcome",
            "passive-client-handling-commit"]

source = sys.argv[1]
cible = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "vecteurs-mls")
for nom in FICHIERS:
    with open(os.path.join(source, nom + ".json")) as f:
        cas = [c for c in json.load(f) if c.get("cipher_suite", 1) == 1]
    with open(os.path.join(cible, nom + ".json"), "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(c, separators=(",", ":")) for c in cas) + "\n]\n")
