#!/usr/bin/python3
"""A stand-in screen reader: reads the program's call cards through the accessibility bus
(AT-SPI), as Orca would, from outside the program's process.

    lecteur_ecran.py PID

Finds the application of process PID, waits until its page shows the calls panel ("Appels en
cours") and writes "prêt". From then on it writes, one line each:
  annonce {politeness} {text}   a line added to a live region of the page (what a screen reader
                                says of its own, unasked);
  lu {n} « {name} » {texts}     on SIGUSR1 (the n-th time), each call card: its name and the texts
                                read under it, buttons left out, joined by " | ";
  lu {n} aucune carte           the same when the panel holds no card.
Waits as long as the tests do (QR_ATTENTE_MAX, in seconds) for the panel; ends on SIGTERM.
"""

import os
import signal
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ATTENTE_MAX = float(os.environ.get("QR_ATTENTE_MAX", "120"))


# print() writes the text and its end of line apart: a reading of the file in between would see a
# line without its end. Line and end go out in one write.
def ecrire(ligne):
    sys.stdout.write(ligne + "\n")
    sys.stdout.flush()


def enfants(objet):
    try:
        return [e for e in (objet.get_child_at_index(i) for i in range(objet.get_child_count())) if e]
    except GLib.Error:
        return []


def texte(objet):
    try:
        if "Text" not in objet.get_interfaces():
            return ""
        return Atspi.Text.get_text(objet, 0, Atspi.Text.get_character_count(objet))
    except GLib.Error:
        return ""


def chercher(objet, condition):
    """The first object under `objet` (itself included) for which `condition` holds, depth first."""
    try:
        if condition(objet):
            return objet
    except GLib.Error:
        return None
    for enfant in enfants(objet):
        trouve = chercher(enfant, condition)
        if trouve:
            return trouve
    return None


def panneau_appels(pid):
    bureau = Atspi.get_desktop(0)
    for application in enfants(bureau):
        try:
            if application.get_process_id() != pid:
                continue
        except GLib.Error:
            continue
        panneau = chercher(application, lambda o: o.get_role() == Atspi.Role.LANDMARK and o.get_name() == "Appels en cours")
        if panneau:
            return panneau
    return None


def cartes(panneau):
    trouvees = []

    def parcourir(objet):
        for enfant in enfants(objet):
            if enfant.get_role() == Atspi.Role.ARTICLE:
                trouvees.append(enfant)
            else:
                parcourir(enfant)

    parcourir(panneau)
    return trouvees


# What a user reads on a card, in order; the buttons are read as buttons, apart.
BOUTONS = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON}


def textes(objet):
    lus = []
    for enfant in enfants(objet):
        if enfant.get_role() in BOUTONS:
            continue
        sous = enfants(enfant)
        if sous:
            lus += textes(enfant)
        elif texte(enfant).strip():
            lus.append(texte(enfant).strip())
    return lus


def main():
    pid = int(sys.argv[1])
    # The program answers from its own main loop, which a loaded machine may hold up for a while.
    Atspi.set_timeout(int(ATTENTE_MAX * 1000), int(ATTENTE_MAX * 1000))
    fin = time.monotonic() + ATTENTE_MAX
    panneau = panneau_appels(pid)
    while panneau is None:
        if time.monotonic() > fin:
            ecrire("échec : pas de panneau des appels")
            return 1
        time.sleep(0.1)
        panneau = panneau_appels(pid)

    # Every program of the session shares the accessibility bus: only what the page of this one
    # says is heard, as the tests run side by side.
    processus_page = panneau.get_process_id()

    def sur_evenement(evenement):
        try:
            if evenement.source.get_process_id() != processus_page:
                return
            attributs = evenement.source.get_attributes() or {}
        except GLib.Error:
            return
        politesse = attributs.get("live") or attributs.get("container-live")
        if politesse in (None, "off") or not isinstance(evenement.any_data, Atspi.Accessible):
            return
        dit = texte(evenement.any_data).strip()
        if dit:
            ecrire(f"annonce {politesse} {dit}")

    ecouteur = Atspi.EventListener.new(sur_evenement)
    ecouteur.register("object:children-changed:add")

    lectures = 0

    def lire():
        nonlocal lectures
        lectures += 1
        # One write for the whole reading, so that it is never seen in part.
        lignes = [f"lu {lectures} « {carte.get_name()} » " + " | ".join(textes(carte)) for carte in cartes(panneau)]
        ecrire("\n".join(lignes) or f"lu {lectures} aucune carte")
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lire)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: Atspi.event_quit() or GLib.SOURCE_REMOVE)
    ecrire("prêt")
    Atspi.event_main()
    ecouteur.deregister("object:children-changed:add")
    return 0


if __name__ == "__main__":
    sys.exit(main())
