#!/usr/bin/python3
"""Starts the program, waits for its SIP engine, then starts it a second time as the same user;
prints the second start's output and status, and whether the first run and its engine still run.

    deux_lancements.py <program>
"""

import json
import os
import signal
import subprocess
import sys

import dbus

from session_privee import SessionPrivee, attendre

programme = sys.argv[1]


def vivant(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] not in ('Z', 'X')
    except OSError:
        return False


def ecrire_compte_sip(session):
    """A personal SIP account in the program's vault, so that it starts its engine."""
    bus = dbus.bus.BusConnection(session.adresse)
    attendre(lambda: bus.activate_name_owner('org.freedesktop.secrets'))
    service = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
    _, chemin = service.OpenSession('plain', dbus.String('', variant_level=1),
                                    dbus_interface='org.freedesktop.Secret.Service')
    collection = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets/aliases/default')
    compte = json.dumps({'utilisateur': 'alice', 'motDePasse': 'secret-alice', 'domaine': '127.0.0.1:9',
                         'proxy': '', 'identifiantAuth': '', 'nomAffiche': '', 'transport': 'udp'})
    attributs = dbus.Dictionary({'xdg:schema': 're.quorlin.ruziz.Coffre', 'cible': 'compte-sip.Quorlin Ruziz',
                                 'utilisateur': 'compte-sip', 'service': 'Quorlin Ruziz'}, signature='ss')
    secret = dbus.Struct((chemin, dbus.ByteArray(b''), dbus.ByteArray(compte.encode()), 'text/plain'),
                         signature='oayays')
    collection.CreateItem({'org.freedesktop.Secret.Item.Label': 'compte-sip',
                           'org.freedesktop.Secret.Item.Attributes': attributs},
                          secret, True, dbus_interface='org.freedesktop.Secret.Collection')


session = SessionPrivee()
fichier_pid = os.path.join(session.donnees, 're.quorlin.ruziz', 'moteur', 'baresip.pid')


def pid_moteur():
    try:
        with open(fichier_pid) as f:
            pid = int(f.read().strip())
        return pid if vivant(pid) else None
    except (OSError, ValueError):
        return None


premier = None
moteurs = []
try:
    ecrire_compte_sip(session)
    premier = subprocess.Popen([programme], env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    moteur = attendre(pid_moteur)
    moteurs.append(moteur)
    try:
        second = subprocess.run([programme], env=session.env, capture_output=True, text=True, timeout=30)
        print('sortie', second.stdout + second.stderr, end='')
        print('code', second.returncode)
    except subprocess.TimeoutExpired:
        print('code délai dépassé')
    print('moteur du premier', 'vivant' if vivant(moteur) else 'arrêté')
    print('premier', 'vivant' if premier.poll() is None else 'arrêté')
finally:
    if premier and premier.poll() is None:
        premier.kill()
        premier.wait()
    # The engines run in process groups of their own: whatever is left of them goes too.
    for pid in set(moteurs + [pid_moteur()]) - {None}:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    session.fermer()
