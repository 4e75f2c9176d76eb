#!/usr/bin/python3
"""Starts the program on a private session bus beside a stand-in panel, reads its tray menu and
chooses "Quitter" as a user would; prints the menu and the program's exit status.

    plateau_quitter.py <program> <template of the panel>
"""

import base64
import os
import subprocess
import sys
import tempfile
import time

import dbus

programme, modele = sys.argv[1], sys.argv[2]


def attendre(condition, delai=60):
    fin = time.monotonic() + delai
    while time.monotonic() < fin:
        valeur = condition()
        if valeur:
            return valeur
        time.sleep(0.05)
    raise SystemExit('délai dépassé')


demon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                         stdout=subprocess.PIPE, text=True)
adresse = demon.stdout.readline().strip()
env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=adresse)
panneau = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--session', '-t', modele],
                           env=env, stdout=subprocess.DEVNULL)
# The program keeps its local key in the vault: a keyring of its own on this bus, in folders of
# its own (a keyring already running for the outer session would answer on the other bus).
racine = tempfile.TemporaryDirectory()
for dossier in ('donnees', 'execution'):
    os.mkdir(os.path.join(racine.name, dossier), 0o700)
env.update(XDG_DATA_HOME=os.path.join(racine.name, 'donnees'),
           XDG_RUNTIME_DIR=os.path.join(racine.name, 'execution'))
trousseau = subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'], env=env,
                           input=base64.b64encode(os.urandom(18)).decode(), capture_output=True, text=True)
for ligne in trousseau.stdout.splitlines():
    cle, _, valeur = ligne.partition('=')
    if cle:
        env[cle] = valeur
prog = None
try:
    bus_attente = dbus.bus.BusConnection(adresse)
    attendre(lambda: bus_attente.activate_name_owner('org.freedesktop.secrets'))
    bus = dbus.bus.BusConnection(adresse)
    attendre(lambda: bus.name_has_owner('org.kde.StatusNotifierWatcher'))
    prog = subprocess.Popen([programme], env=env)

    veilleur = bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher')
    appels = lambda: [c for c in veilleur.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')
                      if c[1] == 'RegisterStatusNotifierItem']
    chemin = str(attendre(appels)[0][2][0])

    # The program's own connection on the bus.
    dbus_obj = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    def connexion():
        for nom in dbus_obj.ListNames(dbus_interface='org.freedesktop.DBus'):
            if nom.startswith(':'):
                try:
                    if dbus_obj.GetConnectionUnixProcessID(nom, dbus_interface='org.freedesktop.DBus') == prog.pid:
                        return nom
                except dbus.DBusException:
                    pass
    nom = attendre(connexion)
    element = bus.get_object(nom, chemin)
    proprietes = dbus.Interface(element, 'org.freedesktop.DBus.Properties')
    print('id', proprietes.Get('org.kde.StatusNotifierItem', 'Id'))
    print('titre', proprietes.Get('org.kde.StatusNotifierItem', 'Title'))
    menu = bus.get_object(nom, proprietes.Get('org.kde.StatusNotifierItem', 'Menu'))
    _, disposition = menu.GetLayout(0, -1, [], dbus_interface='com.canonical.dbusmenu')
    enfants = [(int(e[0]), e[1]) for e in disposition[2]]
    etiquettes = ['-' if p.get('type') == 'separator' else str(p.get('label', '')) for _, p in enfants]
    print('menu', '|'.join(etiquettes))
    print('coche', [int(p.get('toggle-state', -1)) for _, p in enfants if p.get('toggle-type') == 'checkmark'])
    quitter = next(i for i, p in enfants if p.get('label') == 'Quitter')
    try:
        menu.Event(quitter, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface='com.canonical.dbusmenu')
    except dbus.DBusException:
        pass   # the program may be gone before it answers
    print('code', prog.wait(timeout=60))
finally:
    if prog and prog.poll() is None:
        prog.kill()
    if env.get('GNOME_KEYRING_PID'):
        try:
            os.kill(int(env['GNOME_KEYRING_PID']), 15)
        except (OSError, ValueError):
            pass
    panneau.terminate()
    demon.terminate()
    racine.cleanup()
