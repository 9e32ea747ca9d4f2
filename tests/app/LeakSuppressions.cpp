// Leaks inside system libraries that the leak checker of the sanitized test build
// must not count against us: fontconfig's caches and the D-Bus connection that Qt's
// platform integration opens live until the process ends, as does the one
// QApplication of the tests; the xcb and GLib pieces under the platform plugin too.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libxcb\n"
         "leak:libX11.so\n"
         "leak:libQt6XcbQpa.so\n";
}
