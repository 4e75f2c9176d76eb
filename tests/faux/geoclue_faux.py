#!/usr/bin/python3
"""The desktop's location service for one test: GeoClue 2's D-Bus interface (the Manager, its
clients and their locations) on the bus of DBUS_SYSTEM_BUS_ADDRESS.

As the real service does, a client must be given its application's desktop id before Start; an
application the policy does not allow is refused with org.freedesktop.DBus.Error.AccessDenied, and
an allowed one gets a new location object, announced by the client's Location property and its
LocationUpdated signal once Start has answered.

  geoclue_faux.py --autorise re.quorlin.ruziz --position 48.8566,2.3522,25
  geoclue_faux.py --autorise re.quorlin.ruziz --muet        (started, but no position ever comes)

Every Start and Stop is written to standard output, one line each, for the test to read.
"""

import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NOM = "org.freedesktop.GeoClue2"
IF_GESTIONNAIRE = "org.freedesktop.GeoClue2.Manager"
IF_CLIENT = "org.freedesktop.GeoClue2.Client"
IF_LOCALISATION = "org.freedesktop.GeoClue2.Location"
IF_PROPRIETES = "org.freedesktop.DBus.Properties"
INCONNU = -1.7976931348623157e308  # GeoClue's value for an unknown altitude


class AccesRefuse(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class ArgumentsInvalides(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class AvecProprietes(dbus.service.Object):
    """An object with the properties of one interface, `modifiables` writable by its peers."""

    def __init__(self, bus, chemin, interface, proprietes, modifiables=()):
        super().__init__(bus, chemin)
        self.interface = interface
        self.proprietes = proprietes
        self.modifiables = set(modifiables)

    def _verifier(self, interface, nom):
        if interface != self.interface or nom not in self.proprietes:
            raise ArgumentsInvalides("No such property '%s'" % nom)

    @dbus.service.method(IF_PROPRIETES, in_signature="ss", out_signature="v")
    def Get(self, interface, nom):
        self._verifier(interface, nom)
        return self.proprietes[nom]

    @dbus.service.method(IF_PROPRIETES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.proprietes, signature="sv")

    @dbus.service.method(IF_PROPRIETES, in_signature="ssv", out_signature="")
    def Set(self, interface, nom, valeur):
        self._verifier(interface, nom)
        if nom not in self.modifiables:
            raise dbus.DBusException("Property '%s' is not writable" % nom,
                                     name="org.freedesktop.DBus.Error.PropertyReadOnly")
        ancienne = self.proprietes[nom]
        self.proprietes[nom] = type(ancienne)(valeur)
        self.PropertiesChanged(interface, {nom: self.proprietes[nom]}, [])

    @dbus.service.signal(IF_PROPRIETES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, modifiees, invalidees):
        pass

    def changer(self, **valeurs):
        self.proprietes.update(valeurs)
        self.PropertiesChanged(self.interface, valeurs, [])


class Localisation(AvecProprietes):
    def __init__(self, bus, chemin, lat, lon, precision):
        proprietes = {
            "Altitude": dbus.Double(INCONNU), "Speed": dbus.Double(-1.0), "Heading": dbus.Double(-1.0),
            "Description": dbus.String(""),
            "Timestamp": dbus.Struct((dbus.UInt64(1700000000), dbus.UInt64(0)), signature="tt"),
        }
        for nom, valeur in (("Latitude", lat), ("Longitude", lon), ("Accuracy", precision)):
            if valeur is not None:
                proprietes[nom] = valeur
        super().__init__(bus, chemin, IF_LOCALISATION, proprietes)


def valeur_position(texte):
    """A number as GeoClue sends it; for a broken service, "-" leaves the property out and 'x'
    sends the text x in its place."""
    if texte == "-":
        return None
    if texte.startswith("'") and texte.endswith("'"):
        return dbus.String(texte[1:-1])
    return dbus.Double(float(texte))


class Client(AvecProprietes):
    def __init__(self, service, chemin):
        super().__init__(service.bus, chemin, IF_CLIENT, {
            "Location": dbus.ObjectPath("/"), "DistanceThreshold": dbus.UInt32(0),
            "TimeThreshold": dbus.UInt32(0), "DesktopId": dbus.String(""),
            "RequestedAccuracyLevel": dbus.UInt32(0), "Active": dbus.Boolean(False),
        }, modifiables=("DistanceThreshold", "TimeThreshold", "DesktopId", "RequestedAccuracyLevel"))
        self.service = service

    @dbus.service.method(IF_CLIENT, in_signature="", out_signature="")
    def Start(self):
        id_bureau = str(self.proprietes["DesktopId"])
        print("Start %s %d" % (id_bureau, int(self.proprietes["RequestedAccuracyLevel"])), flush=True)
        if not id_bureau:
            raise ArgumentsInvalides("'DesktopId' property must be set")
        if id_bureau not in self.service.autorises:
            raise AccesRefuse("'%s' disallowed, no agent for UID 0" % id_bureau)
        self.changer(Active=dbus.Boolean(True))
        if self.service.position is not None:
            GLib.idle_add(self.annoncer)

    @dbus.service.method(IF_CLIENT, in_signature="", out_signature="")
    def Stop(self):
        print("Stop", flush=True)
        self.changer(Active=dbus.Boolean(False))

    @dbus.service.signal(IF_CLIENT, signature="oo")
    def LocationUpdated(self, ancienne, nouvelle):
        pass

    def annoncer(self):
        if not self.proprietes["Active"]:
            return False
        chemin = self.service.nouvelle_localisation()
        ancienne = self.proprietes["Location"]
        self.changer(Location=dbus.ObjectPath(chemin))
        self.LocationUpdated(ancienne, dbus.ObjectPath(chemin))
        return False


class Gestionnaire(AvecProprietes):
    def __init__(self, bus, autorises, position):
        super().__init__(bus, "/org/freedesktop/GeoClue2/Manager", IF_GESTIONNAIRE, {
            "InUse": dbus.Boolean(False), "AvailableAccuracyLevel": dbus.UInt32(8),
        })
        self.bus = bus
        self.autorises = autorises
        self.position = position
        self.clients = {}  # one per peer, as GetClient gives
        self.compteur = 0
        self.localisations = []

    def nouveau_client(self):
        self.compteur += 1
        return Client(self, "/org/freedesktop/GeoClue2/Client/%d" % self.compteur)

    def nouvelle_localisation(self):
        self.compteur += 1
        chemin = "/org/freedesktop/GeoClue2/Location/%d" % self.compteur
        self.localisations.append(Localisation(self.bus, chemin, *self.position))
        return chemin

    @dbus.service.method(IF_GESTIONNAIRE, in_signature="", out_signature="o", sender_keyword="pair")
    def GetClient(self, pair=None):
        if pair not in self.clients:
            self.clients[pair] = self.nouveau_client()
        return dbus.ObjectPath(self.clients[pair].__dbus_object_path__)

    @dbus.service.method(IF_GESTIONNAIRE, in_signature="", out_signature="o")
    def CreateClient(self):
        return dbus.ObjectPath(self.nouveau_client().__dbus_object_path__)

    @dbus.service.method(IF_GESTIONNAIRE, in_signature="o", out_signature="")
    def DeleteClient(self, chemin):
        for pair, client in list(self.clients.items()):
            if client.__dbus_object_path__ == chemin:
                client.remove_from_connection()
                del self.clients[pair]

    @dbus.service.method(IF_GESTIONNAIRE, in_signature="s", out_signature="")
    def AddAgent(self, _id):
        pass


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--autorise", action="append", default=[])
    arguments.add_argument("--position", help="latitude,longitude,precision ('-': left out, 'x': as text)")
    arguments.add_argument("--muet", action="store_true")
    options = arguments.parse_args()
    position = None
    if not options.muet:
        position = tuple(valeur_position(x) for x in (options.position or "48.8566,2.3522,25").split(","))

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    gestionnaire = Gestionnaire(bus, set(options.autorise), position)
    nom = dbus.service.BusName(NOM, bus)
    boucle = GLib.MainLoop()
    _ = (gestionnaire, nom)
    boucle.run()


if __name__ == "__main__":
    sys.exit(main())
