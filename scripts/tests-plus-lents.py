#!/usr/bin/python3
"""Prints the slowest tests of a ctest run from its JUnit report, so that a slow test is seen when
it is added.

    tests-plus-lents.py <report.xml> [count]
"""

import sys
import xml.etree.ElementTree as arbre

if len(sys.argv) < 2:
    sys.exit(__doc__)
try:
    cas = arbre.parse(sys.argv[1]).getroot().iter('testcase')
except (OSError, arbre.ParseError) as e:
    sys.exit(f'tests-plus-lents : rapport illisible ({e})')
nombre = int(sys.argv[2]) if len(sys.argv) > 2 else 20
durees = sorted(((float(c.get('time', 0)), c.get('name', '?'), c.get('status', '')) for c in cas), reverse=True)
print(f'Les {min(nombre, len(durees))} tests les plus lents :')
for duree, nom, statut in durees[:nombre]:
    print(f'{duree:8.1f} s  {nom}' + ('' if statut in ('run', '') else f'  ({statut})'))
