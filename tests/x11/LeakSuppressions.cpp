// Leaks inside system libraries that the leak checker of the sanitized test build
// must not count against us: libXrandr keeps 64 bytes per connection to a server
// without RandR (its extension record is never freed); a server lost in the middle
// of XOpenDisplay leaves what Xlib was allocating at that moment (the default GC,
// the XKB record) in frames that are left, not returned from.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXrandr.so\n"
         "leak:XCreateGC\n"
         "leak:XkbUseExtension\n";
}
