#!/usr/bin/python3
"""Starts the program, waits for its SIP engine to run and be linked to the program, then starts it
a second time as the same user with a link; prints the second start's output and status, and
whether the first run and its engine still run, linked as before.

    deux_lancements.py <program> [figer]

With "figer", the first run is stopped (SIGSTOP) while the second start runs, so that the second
waits for an answer that does not come, and continued afterwards.
"""

import json
import os
import signal
import subprocess
import sys

from session_privee import ATTENTE_MAX, SessionPrivee, attendre

programme = sys.argv[1]
figer = sys.argv[2:] == ['figer']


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


def enfants(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def port_controle():
    with open(os.path.join(session.donnees, 're.quorlin.ruziz', 'moteur', 'config')) as f:
        for ligne in f:
            cle, _, valeur = ligne.partition(' ')
            if cle == 'ctrl_tcp_listen':
                return int(valeur.strip().rsplit(':', 1)[1])
    return None


def sockets(pid):
    inodes = set()
    try:
        for fd in os.listdir(f'/proc/{pid}/fd'):
            try:
                cible = os.readlink(f'/proc/{pid}/fd/{fd}')
            except OSError:
                continue
            if cible.startswith('socket:['):
                inodes.add(int(cible[8:-1]))
    except OSError:
        pass
    return inodes


def liaisons(moteur, port):
    """The engine's established connections on its control port (the program's link)."""
    tenues = sockets(moteur)
    with open('/proc/net/tcp') as f:
        lignes = f.read().splitlines()[1:]
    trouvees = set()
    for ligne in lignes:
        champs = ligne.split()
        if champs[3] == '01' and int(champs[1].split(':')[1], 16) == port and int(champs[9]) in tenues:
            trouvees.add(int(champs[9]))
    return trouvees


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
    # The engine runs its baresip and has taken the program's connection.
    baresip = attendre(lambda: enfants(moteur))
    port = attendre(port_controle)
    liaison = attendre(lambda: liaisons(moteur, port))
    if figer:
        os.kill(premier.pid, signal.SIGSTOP)
    try:
        second = subprocess.run([programme, 'quorlin://ouvrir'], env=session.env, capture_output=True, text=True,
                                timeout=ATTENTE_MAX)
        print('sortie', second.stdout + second.stderr, end='')
        print('code', second.returncode)
    except subprocess.TimeoutExpired:
        print('code délai dépassé')
    if figer:
        os.kill(premier.pid, signal.SIGCONT)
    intact = vivant(moteur) and enfants(moteur) == baresip and liaisons(moteur, port) == liaison
    print('moteur du premier', 'vivant' if intact else 'arrêté')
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
