// Leaks inside system libraries that the leak checker of the sanitized test build
// must not count against us: libx265 keeps encoder buffers it never frees, and
// libXrandr 64 bytes per connection to a server without RandR.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libXrandr.so\n";
}
