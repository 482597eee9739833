'''power-profiles-daemon as python-dbusmock's template serves it, with the
daemon's polkit check on a profile switch: setting ActiveProfile asks
org.freedesktop.PolicyKit1 (python-dbusmock's polkitd template on the same
bus) for the action net.hadess.PowerProfiles.switch-profile and refuses with
org.freedesktop.DBus.Error.AccessDenied when it is not granted.
'''

import dbus
import dbus.service
from dbusmock.mockobject import DBusMockObject
from dbusmock.templates import power_profiles_daemon as stock

BUS_NAME = stock.BUS_NAME
MAIN_OBJ = stock.MAIN_OBJ
MAIN_IFACE = stock.MAIN_IFACE
SYSTEM_BUS = True

SWITCH_ACTION = 'net.hadess.PowerProfiles.switch-profile'


class PolkitGuarded(DBusMockObject):
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
    def Set(self, interface_name, property_name, value):
        if property_name == 'ActiveProfile':
            authority = dbus.SystemBus().get_object('org.freedesktop.PolicyKit1',
                                                    '/org/freedesktop/PolicyKit1/Authority')
            subject = ('unix-process', {'pid': dbus.UInt32(0, variant_level=1),
                                        'start-time': dbus.UInt64(0, variant_level=1)})
            granted, _challenge, _details = authority.CheckAuthorization(
                subject, SWITCH_ACTION, dbus.Dictionary({}, signature='ss'), dbus.UInt32(0), '',
                dbus_interface='org.freedesktop.PolicyKit1.Authority')
            if not granted:
                raise dbus.exceptions.DBusException('Not authorized to switch the profile',
                                                    name='org.freedesktop.DBus.Error.AccessDenied')
        DBusMockObject.Set(self, interface_name, property_name, value)


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.__class__ = PolkitGuarded
