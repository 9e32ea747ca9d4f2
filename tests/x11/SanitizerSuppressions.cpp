// What the sanitized test builds must not count against us, all inside system
// libraries.
//
// Leaks: libXrandr keeps 64 bytes per connection to a server without RandR (its
// extension record is never freed); a server lost in the middle of XOpenDisplay
// leaves what Xlib was allocating at that moment (the default GC, the XKB
// record) in frames that are left, not returned from; the test's own Qt window
// leaves what Qt's xcb plugin and D-Bus keep for the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXrandr.so\n"
         "leak:XCreateGC\n"
         "leak:XkbUseExtension\n"
         "leak:libdbus-1.so\nleak:libQt6XcbQpa.so\nleak:libQt6DBus.so\n"
         "leak:libxcb\nleak:libfontconfig.so\nleak:libglib-2.0.so\n";
}

// Threads: once a server is lost, Xlib unlocks a display's lock that its I/O
// error path already released (XSync, XCloseDisplay after the loss). The test's
// own Qt window runs Qt's and D-Bus's threads, which are not built with the
// sanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:libX11.so\n"
         "race:libQt6Core.so\nrace:libQt6DBus.so\nrace:libQt6Gui.so\nrace:libQt6XcbQpa.so\n"
         "race:libdbus-1.so\ndeadlock:libdbus-1.so\nrace:libglib-2.0.so\n";
}
