"""dbusmock template: a StatusNotifierWatcher that lets tray icons register, as a desktop's panel
does, so that their menu can be read and driven over com.canonical.dbusmenu. The items it took are
listed in its RegisteredStatusNotifierItems.

Parameter `refus`: how many registrations it refuses first, as a panel not ready yet does."""

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    refus = [int(parameters.get('refus', 0))]

    def inscrire(moi, element):
        if refus[0] > 0:
            refus[0] -= 1
            raise dbus.exceptions.DBusException('panneau pas prêt', name='org.freedesktop.DBus.Error.Failed')
        moi.props[MAIN_IFACE]['RegisteredStatusNotifierItems'].append(dbus.String(element))

    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '', inscrire)
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierHost', 's', '', '')
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
