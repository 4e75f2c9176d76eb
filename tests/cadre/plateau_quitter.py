#!/usr/bin/python3
"""Starts the program on a private session bus beside a stand-in panel, reads its tray menu and
chooses "Quitter" as a user would; prints the menu and the program's exit status.

    plateau_quitter.py <program> <template of the panel> [options]

    --compte-sip JSON   the personal SIP account written in the program's vault before it starts
    --reglages JSON     the settings file (reglages.json) the program finds at its start
    --appeler NUMERO    before quitting, types the number and Enter in the program's window (again
                        while the call has not started) until the engine records the call, then
                        lets it run a moment
    --copie DOSSIER     once the program has ended, its data folder is copied there and the local
                        file key of its vault printed ("cle <base64>")
    --signal TERM|KILL  in place of choosing "Quitter", once the personal account is registered
                        with its registrar, the program is sent that signal; the script then waits
                        for its engine's processes to end and prints those still running after
                        the wait ("moteurs restants <pids>")
    --refus N           the panel refuses the first N registrations of a tray item

It also prints how long the program took to end once "Quitter" was chosen ("duree <seconds>").
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import dbus

from session_privee import ATTENTE_MAX, SessionPrivee, attendre

arguments = argparse.ArgumentParser()
arguments.add_argument('programme')
arguments.add_argument('modele')
arguments.add_argument('--compte-sip')
arguments.add_argument('--reglages')
arguments.add_argument('--appeler')
arguments.add_argument('--copie')
arguments.add_argument('--signal', choices=['TERM', 'KILL'])
arguments.add_argument('--refus', type=int, default=0)
options = arguments.parse_args()


class Clavier:
    """Keys typed on the virtual display through its XTEST extension, into the window under the
    pointer (there is no window manager to give the focus)."""

    RETOUR, EFFACER = 0xff0d, 0xff08

    def __init__(self):
        self.x11 = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        for f in ('XFlush', 'XCloseDisplay'):
            getattr(self.x11, f).argtypes = [ctypes.c_void_p]
        self.x11.XDisplayWidth.argtypes = self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.ecran = self.x11.XOpenDisplay(None)
        if not self.ecran:
            raise SystemExit('aucun affichage')

    def viser_le_centre(self):
        # The main window opens centred; the focus follows the pointer.
        self.x11.XSetInputFocus(self.ecran, 1, 1, 0)   # PointerRoot, RevertToPointerRoot
        self.xtst.XTestFakeMotionEvent(self.ecran, 0, self.x11.XDisplayWidth(self.ecran, 0) // 2,
                                       self.x11.XDisplayHeight(self.ecran, 0) // 2, 0)
        self.x11.XFlush(self.ecran)

    def touche(self, symbole):
        code = self.x11.XKeysymToKeycode(self.ecran, symbole)
        for presse in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.ecran, code, presse, 0)
            self.x11.XFlush(self.ecran)
            time.sleep(0.03)

    def taper(self, texte):
        for c in texte:
            self.touche(ord(c))

    def fermer(self):
        self.x11.XCloseDisplay(self.ecran)


def appeler(numero, donnees):
    """Dials from the window until both of the engine's recording dumps of the call exist."""
    depots = os.path.join(donnees, 'enregistrements-en-cours')

    def enregistre():
        try:
            noms = os.listdir(depots)
        except OSError:
            return False
        return any(n.endswith('-enc.wav') for n in noms) and any(n.endswith('-dec.wav') for n in noms)

    clavier = Clavier()
    try:
        essais = 8
        for _ in range(essais):
            clavier.viser_le_centre()
            # What an earlier attempt left in the box (the engine was not there yet) goes first.
            for _ in range(len(numero) + 2):
                clavier.touche(Clavier.EFFACER)
            clavier.taper(numero)
            clavier.touche(Clavier.RETOUR)
            fin = time.monotonic() + ATTENTE_MAX / essais
            while time.monotonic() < fin and not enregistre():
                time.sleep(0.1)
            if enregistre():
                time.sleep(1.5)   # some audio each way
                return
        raise SystemExit("l'appel n'a pas commencé")
    finally:
        clavier.fermer()


def inscrit(compte):
    """Whether the registrar of the account (its domain, host:port on loopback) has a contact of
    its user: it answers an OPTIONS to the user with 200 then (tests/faux/registraire.cpp)."""
    hote, _, port = compte['domaine'].rpartition(':')
    cible = f"{compte['utilisateur']}@{compte['domaine']}"
    requete = (f'OPTIONS sip:{cible};transport=tcp SIP/2.0\r\n'
               'Via: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-inscrit\r\n'
               'From: <sip:essai@127.0.0.1>;tag=1\r\n'
               f'To: <sip:{cible}>\r\n'
               'Call-ID: inscrit\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n')
    with socket.create_connection((hote, int(port)), timeout=ATTENTE_MAX) as s:
        s.sendall(requete.encode())
        return s.recv(64).startswith(b'SIP/2.0 200')


def processus_moteur(donnees):
    """The engine's processes: the one the program started (its process-id file) and its children."""
    with open(os.path.join(donnees, 'moteur', 'baresip.pid')) as f:
        moteur = int(f.read().strip())
    with open(f'/proc/{moteur}/task/{moteur}/children') as f:
        return [moteur] + [int(p) for p in f.read().split()]


def en_vie(pid):
    """Running: neither gone nor a zombie waiting for whoever inherited it."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rpartition(')')[2].split()[0] != 'Z'
    except OSError:
        return False


session = SessionPrivee()
env = session.env
adresse = session.adresse
donnees = os.path.join(session.donnees, 're.quorlin.ruziz')
panneau = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--session', '-t', options.modele,
                            '-p', json.dumps({'refus': options.refus})],
                           env=env, stdout=subprocess.DEVNULL)
prog = None
try:
    bus_attente = dbus.bus.BusConnection(adresse)
    attendre(lambda: bus_attente.activate_name_owner('org.freedesktop.secrets'))
    bus = dbus.bus.BusConnection(adresse)
    attendre(lambda: bus.name_has_owner('org.kde.StatusNotifierWatcher'))
    if options.compte_sip:
        session.ecrire_secret('compte-sip', options.compte_sip)
    if options.reglages:
        os.makedirs(donnees, 0o700, exist_ok=True)
        with open(os.path.join(donnees, 'reglages.json'), 'w') as f:
            json.dump(json.loads(options.reglages), f)
    prog = subprocess.Popen([options.programme], env=env)

    # The item the panel took, not a registration it refused.
    veilleur = bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
    inscrits = lambda: veilleur.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems',
                                    dbus_interface='org.freedesktop.DBus.Properties')
    chemin = str(attendre(inscrits)[0])

    # The program's connection that holds the tray item: it has others on the same bus (the
    # accessibility bridge's), which do not serve the item and would leave a call unanswered.
    dbus_obj = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    def connexion():
        for nom in dbus_obj.ListNames(dbus_interface='org.freedesktop.DBus'):
            if not nom.startswith(':'):
                continue
            try:
                if dbus_obj.GetConnectionUnixProcessID(nom, dbus_interface='org.freedesktop.DBus') != prog.pid:
                    continue
                proprietes = dbus.Interface(bus.get_object(nom, chemin, introspect=False),
                                            'org.freedesktop.DBus.Properties')
                proprietes.Get('org.kde.StatusNotifierItem', 'Id', timeout=5)
                return nom, proprietes
            except dbus.DBusException:
                pass
    nom, proprietes = attendre(connexion)
    print('id', proprietes.Get('org.kde.StatusNotifierItem', 'Id'))
    print('titre', proprietes.Get('org.kde.StatusNotifierItem', 'Title'))
    menu = bus.get_object(nom, proprietes.Get('org.kde.StatusNotifierItem', 'Menu'))
    _, disposition = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')
    enfants = [(int(e[0]), e[1]) for e in disposition[2]]
    etiquettes = ['-' if p.get('type') == 'separator' else str(p.get('label', '')) for _, p in enfants]
    print('menu', '|'.join(etiquettes))
    print('coche', [int(p.get('toggle-state', -1)) for _, p in enfants if p.get('toggle-type') == 'checkmark'])
    if options.appeler:
        appeler(options.appeler, donnees)
    if options.signal:
        attendre(lambda: inscrit(json.loads(options.compte_sip)))
        moteur = processus_moteur(donnees)
        prog.send_signal(getattr(signal, 'SIG' + options.signal))
        print('code', prog.wait(timeout=ATTENTE_MAX))
        try:
            attendre(lambda: not any(en_vie(p) for p in moteur))
        except SystemExit:
            pass
        restants = [p for p in moteur if en_vie(p)]
        print('moteurs restants', restants)
        for p in restants:
            os.kill(p, signal.SIGKILL)
        raise SystemExit(0)
    quitter = next(i for i, p in enfants if p.get('label') == 'Quitter')
    debut = time.monotonic()
    try:
        menu.Event(quitter, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface='com.canonical.dbusmenu')
    except dbus.DBusException:
        pass   # the program may be gone before it answers
    print('code', prog.wait(timeout=ATTENTE_MAX))
    print('duree', round(time.monotonic() - debut, 1))
    if options.copie:
        # The stored files; what the engine left of its sockets and pipes stays.
        speciaux = lambda dossier, noms: [n for n in noms if not (os.path.isfile(os.path.join(dossier, n)) or
                                                                  os.path.isdir(os.path.join(dossier, n)))]
        shutil.copytree(donnees, options.copie, ignore=speciaux, dirs_exist_ok=True)
        print('cle', session.lire_secret('cle-chiffrement-locale'))
finally:
    if prog and prog.poll() is None:
        prog.kill()
        prog.wait()
        # Its engine runs in a process group of its own.
        try:
            with open(os.path.join(donnees, 'moteur', 'baresip.pid')) as f:
                os.killpg(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    panneau.terminate()
    session.fermer()
