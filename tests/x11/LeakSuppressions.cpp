// Leaks inside system libraries that the leak checker of the sanitized test build
// must not count against us: libXrandr keeps 64 bytes per connection to a server
// without RandR (its extension record is never freed); the test's own Qt window
// leaves what Qt's xcb plugin and D-Bus keep for the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXrandr.so\nleak:libdbus-1.so\nleak:libQt6XcbQpa.so\nleak:libQt6DBus.so\n"
         "leak:libxcb\nleak:libfontconfig.so\nleak:libglib-2.0.so\n";
}
