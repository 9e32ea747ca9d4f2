// Leaks inside system libraries that the leak checker of the sanitized test build
// must not count against us: libXrandr keeps 64 bytes per connection to a server
// without RandR (its extension record is never freed).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXrandr.so\n";
}
