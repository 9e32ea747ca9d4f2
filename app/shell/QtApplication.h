#pragma once

// The program's Qt application, made the way the program runs it.
//
// Qt's event dispatcher is its own, never GLib's: the accessibility reader's
// library gives each application's own connection to the default GLib context,
// whatever context it was asked to use, and a GLib dispatcher would serve that
// connection on this thread while the reader calls on it from its own (the
// library is not safe for that: the program crashed mid-dictation). Nothing
// here uses the default GLib context. The choice is read while the application
// is made and is not left in the environment, so launched programs do not
// inherit it; a user's own QT_NO_GLIB is kept.
//
// Thread: the main thread, before any other Qt object. `argc` and `argv` must
// outlive the application.

#include <QApplication>
#include <memory>

namespace kiv {

std::unique_ptr<QApplication> makeQtApplication(int& argc, char** argv);

}  // namespace kiv
