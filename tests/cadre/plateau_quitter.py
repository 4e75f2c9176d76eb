#!/usr/bin/python3
"""Starts the program on a private session bus beside a stand-in panel, reads its tray menu and
chooses "Quitter" as a user would; prints the menu and the program's exit status.

    plateau_quitter.py <program> <template of the panel>
"""

import subprocess
import sys

import dbus

from session_privee import SessionPrivee, attendre

programme, modele = sys.argv[1], sys.argv[2]


session = SessionPrivee()
env = session.env
adresse = session.adresse
panneau = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--session', '-t', modele],
                           env=env, stdout=subprocess.DEVNULL)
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
    panneau.terminate()
    session.fermer()
