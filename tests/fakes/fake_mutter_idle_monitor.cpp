// Mutter's idle monitor: the one call the idle watcher makes.
#include "tests/fakes/scripted_dbus_service.h"

int main(int argc, char** argv) {
    return fakes::serve_scripted_method({"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                         "org.gnome.Mutter.IdleMonitor", "GetIdletime", "t"},
                                        argc, argv);
}
