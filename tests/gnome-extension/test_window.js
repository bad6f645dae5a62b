// One GTK 3 window for the GNOME Shell tests, on Wayland or X11 as
// GDK_BACKEND says. It takes commands, one a line, from the file named
// second (a FIFO the test writes to):
//   title <text>   sets the title; the text is JSON, so it may hold line breaks
// and closes when that file ends.
//
//   gjs test_window.js <class> <commands> <title as JSON>
imports.gi.versions.Gtk = '3.0';
const {Gio, GLib, Gtk} = imports.gi;

const [wmClass, commands, title] = ARGV;
GLib.set_prgname(wmClass);
Gtk.init(null);

const window = new Gtk.Window({title: JSON.parse(title)});
window.set_wmclass(wmClass, wmClass);
window.set_default_size(320, 200);
window.connect('destroy', () => Gtk.main_quit());
window.show_all();

const input = new Gio.DataInputStream({base_stream: Gio.File.new_for_path(commands).read(null)});
function readCommand() {
    input.read_line_async(GLib.PRIORITY_DEFAULT, null, (stream, result) => {
        const [line] = stream.read_line_finish_utf8(result);
        if (line === null) {
            window.destroy();
            return;
        }
        if (line.startsWith('title '))
            window.set_title(JSON.parse(line.slice('title '.length)));
        print(`done ${line}`);
        readCommand();
    });
}
readCommand();
Gtk.main();
