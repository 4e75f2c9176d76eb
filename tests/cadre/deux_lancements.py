#!/usr/bin/python3
"""Starts the program, waits for its SIP engine, then starts it a second time as the same user with
a link; prints the second start's output and status, and whether the first run and its engine
still run.

    deux_lancements.py <program>
"""

import json
import os
import signal
import subprocess
import sys

from session_privee import ATTENTE_MAX, SessionPrivee, attendre

programme = sys.argv[1]


def vivant(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] not in ('Z', 'X')
    except OSError:
        return False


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
    # A personal SIP account in the program's vault, so that it starts its engine.
    session.ecrire_secret('compte-sip', json.dumps(
        {'utilisateur': 'alice', 'motDePasse': 'secret-alice', 'domaine': '127.0.0.1:9', 'proxy': '',
         'identifiantAuth': '', 'nomAffiche': '', 'transport': 'udp'}))
    premier = subprocess.Popen([programme], env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    moteur = attendre(pid_moteur)
    moteurs.append(moteur)
    try:
        second = subprocess.run([programme, 'quorlin://ouvrir'], env=session.env, capture_output=True, text=True,
                                timeout=ATTENTE_MAX)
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
