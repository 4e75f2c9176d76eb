#!/usr/bin/env python3
"""The layers of src/ and the rule that imports run down.

Each folder of src/ is one layer; a file may include the files of its own layer and of the layers
below it, never those of a layer above. A folder missing from the table is an error too, so that
a new folder is placed before it is used. The namespaces follow the folders: a file that declares
a namespace of ours declares the one its folder names (src/standard/modeles/annuaire.cpp:
quorlin::standard::modeles::...).

Usage: scripts/couches.py [src folder]   (lists every fault; exit status 1 when there is one)
"""

import os
import re
import sys

# Bottom to top. A sub-folder named here is a layer of its own.
COUCHES = [
    ("commun", "shared helpers: JSON, text, time, crypto, HTTP, tasks, the logger"),
    ("plateforme", "our layers over the desktop and system services"),
    ("standard/modeles", "the switchboard's data models: directory, messages, presence, call encryption"),
    ("coffre", "the vault, the encrypted local files, the settings and the stored records"),
    ("natif", "the device key, identity confirmation and the native services"),
    ("moteur", "the SIP engine: its process, control connection, tones and audio devices"),
    ("coeur", "the core: state, construction, supervisor, engine events, actions, snapshot, periodic tasks, calls"),
    ("standard", "the switchboard station link: pairing, client, directory, presence, messaging, video calls"),
    ("velmorand", "the office service: signed requests, identification, client cards, notes, events, uploads"),
    ("securite", "the application lock code and the session with the maker's account service"),
    ("e2e", "the end-to-end messaging client over the end-to-end library"),
    ("cadre", "the application frame: set-up, windows, tray, shortcuts, the page bridge, the dispatcher"),
    ("commandes", "the page commands and their table"),
]

INCLUSION = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ESPACE = re.compile(r"^\s*namespace\s+quorlin((?:::\w+)*)\s*\{", re.M)


def couche(chemin):
    """The rank of the layer that owns a path relative to src/ (the longest folder that matches)."""
    meilleur = None
    for rang, (dossier, _) in enumerate(COUCHES):
        if chemin.startswith(dossier + "/") and (meilleur is None or len(dossier) > len(COUCHES[meilleur][0])):
            meilleur = rang
    return meilleur


def fautes(src):
    for racine, _, fichiers in os.walk(src):
        for nom in sorted(fichiers):
            if not nom.endswith((".cpp", ".hpp", ".c", ".h")):
                continue
            chemin = os.path.relpath(os.path.join(racine, nom), src)
            if "/" not in chemin:
                continue
            rang = couche(chemin)
            if rang is None:
                yield f"src/{chemin}: its folder is in no layer (scripts/couches.py)"
                continue
            texte = open(os.path.join(src, chemin), encoding="utf-8", errors="replace").read()
            for numero, ligne in enumerate(texte.splitlines(), 1):
                inclus = INCLUSION.match(ligne)
                if not inclus or not os.path.exists(os.path.join(src, inclus.group(1))):
                    continue
                cible = couche(inclus.group(1))
                if cible is not None and cible > rang:
                    yield (f"src/{chemin}:{numero}: {COUCHES[rang][0]} includes {inclus.group(1)},"
                           f" of the higher layer {COUCHES[cible][0]}")
            propre = "::" + os.path.dirname(chemin).replace("/", "::")
            espaces = [e for e in ESPACE.findall(texte) if e]
            if espaces and not any(e == propre or e.startswith(propre + "::") for e in espaces):
                yield f"src/{chemin}: declares no namespace of its folder (quorlin{propre})"


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    liste = list(fautes(src))
    for faute in liste:
        print(faute)
    if liste:
        print(f"{len(liste)} fault(s): a file may include only its own layer and the layers below it.")
    return 1 if liste else 0


if __name__ == "__main__":
    sys.exit(main())
