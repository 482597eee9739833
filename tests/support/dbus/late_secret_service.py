'''A Secret Service that answers late: it owns org.freedesktop.secrets on the
session bus and holds every call it is sent for HOLD seconds (the first
argument), or until a call of org.plexa.Test.Release, then answers each with
an error, as a service that could not open its keyring does; once released
it answers at once. It prints "ready" when it owns the name, then
"held MEMBER" and "answered MEMBER" for each call.
'''

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

HOLD_MS = int(float(sys.argv[1]) * 1000)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
held = []
released = False


def say(line):
    print(line, flush=True)


def answer(message):
    if message not in held:
        return False
    held.remove(message)
    bus.send_message(dbus.lowlevel.ErrorMessage(message, 'org.freedesktop.DBus.Error.Failed',
                                                'the Secret Service answered late'))
    say('answered ' + str(message.get_member()))
    return False


def on_message(_connection, message):
    global released
    if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    if message.get_interface() == 'org.plexa.Test' and message.get_member() == 'Release':
        released = True
        for waiting in list(held):
            answer(waiting)
        bus.send_message(dbus.lowlevel.MethodReturnMessage(message))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    held.append(message)
    say('held ' + str(message.get_member()))
    if released:
        answer(message)
    else:
        GLib.timeout_add(HOLD_MS, answer, message)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


bus.add_message_filter(on_message)
bus.request_name('org.freedesktop.secrets', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
say('ready')
GLib.MainLoop().run()
