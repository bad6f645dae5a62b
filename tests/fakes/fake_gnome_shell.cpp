// GNOME Shell as far as the focused-window extension shows it on the bus.
#include "tests/fakes/scripted_dbus_service.h"

int main(int argc, char** argv) {
    return fakes::serve_scripted_method({"org.gnome.Shell", "/org/gnome/shell/extensions/FocusedWindow",
                                         "org.gnome.shell.extensions.FocusedWindow", "Get", "s"},
                                        argc, argv);
}
