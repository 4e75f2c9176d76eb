"""What the program needs around it when a test runs it as a user would: a D-Bus session bus of
its own, data and runtime folders of its own, and an unlocked keyring on that bus (the program
keeps its local key in the vault; a keyring already running for the outer session would answer on
the other bus).

    session = SessionPrivee()
    try:
        subprocess.Popen([programme], env=session.env)
    finally:
        session.fermer()

The program's vault items are read and written there with ecrire_secret and lire_secret.
"""

import base64
import os
import signal
import subprocess
import tempfile
import time

import dbus

SERVICE_COFFRE = 'Quorlin Ruziz'

# How long a wait for anything lasts: the tests' one bound (tests/faux/attente.hpp), which the
# test that runs the script passes on; the same when the script is run by hand.
ATTENTE_MAX = float(os.environ.get('QR_ATTENTE_MAX', 120))


def attendre(condition, delai=ATTENTE_MAX):
    fin = time.monotonic() + delai
    while time.monotonic() < fin:
        valeur = condition()
        if valeur:
            return valeur
        time.sleep(0.05)
    raise SystemExit('délai dépassé')


class SessionPrivee:
    def __init__(self):
        self.demon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                      stdout=subprocess.PIPE, text=True)
        self.adresse = self.demon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.adresse)
        # The program's helper processes may still be writing there as it goes.
        self.racine = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        for dossier in ('donnees', 'execution', 'config'):
            os.mkdir(os.path.join(self.racine.name, dossier), 0o700)
        self.donnees = os.path.join(self.racine.name, 'donnees')
        # The program makes itself the handler of its links and may write its autostart entry:
        # in these folders, never the user's.
        self.env.update(XDG_DATA_HOME=self.donnees, XDG_RUNTIME_DIR=os.path.join(self.racine.name, 'execution'),
                        XDG_CONFIG_HOME=os.path.join(self.racine.name, 'config'))
        trousseau = subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'], env=self.env,
                                   input=base64.b64encode(os.urandom(18)).decode(), capture_output=True,
                                   text=True)
        for ligne in trousseau.stdout.splitlines():
            cle, _, valeur = ligne.partition('=')
            if cle:
                self.env[cle] = valeur

    def _coffre(self):
        bus = dbus.bus.BusConnection(self.adresse)
        attendre(lambda: bus.activate_name_owner('org.freedesktop.secrets'))
        service = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
        _, chemin = service.OpenSession('plain', dbus.String('', variant_level=1),
                                        dbus_interface='org.freedesktop.Secret.Service')
        return bus, service, chemin

    def ecrire_secret(self, nom, texte):
        """The program's vault entry `nom`, as the program itself writes it."""
        bus, _, chemin = self._coffre()
        collection = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets/aliases/default')
        attributs = dbus.Dictionary({'xdg:schema': 're.quorlin.ruziz.Coffre', 'cible': f'{nom}.{SERVICE_COFFRE}',
                                     'utilisateur': nom, 'service': SERVICE_COFFRE}, signature='ss')
        secret = dbus.Struct((chemin, dbus.ByteArray(b''), dbus.ByteArray(texte.encode()), 'text/plain'),
                             signature='oayays')
        collection.CreateItem({'org.freedesktop.Secret.Item.Label': nom,
                               'org.freedesktop.Secret.Item.Attributes': attributs},
                              secret, True, dbus_interface='org.freedesktop.Secret.Collection')

    def lire_secret(self, nom):
        """The text of the program's vault entry `nom`, or None."""
        bus, service, chemin = self._coffre()
        ouverts, _ = service.SearchItems({'cible': f'{nom}.{SERVICE_COFFRE}'},
                                         dbus_interface='org.freedesktop.Secret.Service')
        if not ouverts:
            return None
        element = bus.get_object('org.freedesktop.secrets', ouverts[0])
        secret = element.GetSecret(chemin, dbus_interface='org.freedesktop.Secret.Item')
        return bytes(secret[2]).decode()

    def fermer(self):
        if self.env.get('GNOME_KEYRING_PID'):
            try:
                os.kill(int(self.env['GNOME_KEYRING_PID']), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        self.demon.terminate()
        self.racine.cleanup()
