'''org.kde.StatusNotifierWatcher as a desktop's panel serves it, for
python-dbusmock: items register with it (it keeps their names and tells of
each), and it says whether a StatusNotifierItem host runs.

Parameters: "host" (true by default): whether a host is registered at the
start. org.freedesktop.DBus.Mock.SetHost(b) lets a host come or go, as a
panel that starts or ends.
'''

import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def register_item(self, service):
    items = [item for item in self.Get(MAIN_IFACE, 'RegisteredStatusNotifierItems') if item != service]
    self.UpdateProperties(MAIN_IFACE, {'RegisteredStatusNotifierItems': dbus.Array(items + [service], signature='s')})
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [service])


def set_host(self, host):
    self.UpdateProperties(MAIN_IFACE, {'IsStatusNotifierHostRegistered': dbus.Boolean(host)})
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierHostRegistered' if host else 'StatusNotifierHostUnregistered', '', [])


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(parameters.get('host', True)),
        'ProtocolVersion': dbus.Int32(0),
    })
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', register_item),
        ('RegisterStatusNotifierHost', 's', '', lambda self, _service: set_host(self, True)),
    ])
    mock.AddMethod(MOCK_IFACE, 'SetHost', 'b', '', set_host)
