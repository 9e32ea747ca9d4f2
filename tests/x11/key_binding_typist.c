/* Another program that types by binding keys, as xdotool does: for each
 * character it finds a keycode that carries nothing, binds the character to
 * it, presses and releases it through XTest and empties the keycode again,
 * 12 ms per key. argv[1] holds the characters (UTF-8), typed over and over
 * between a "start" and a "stop" line on standard input; "start" answers
 * "started", "stop" one line "typed N refused M", M counting the characters
 * for which no keycode carried nothing. The program ends when standard input
 * closes. */

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The next code point of `s` at `*at` (UTF-8, no checks: the test's own text). */
static unsigned long next_code_point(const char* s, size_t* at) {
  const unsigned char* p = (const unsigned char*)s + *at;
  unsigned long cp = p[0];
  size_t length = 1;
  if (cp >= 0xf0) {
    cp &= 0x07;
    length = 4;
  } else if (cp >= 0xe0) {
    cp &= 0x0f;
    length = 3;
  } else if (cp >= 0xc0) {
    cp &= 0x1f;
    length = 2;
  }
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3f);
  *at += length;
  return cp;
}

/* The first keycode that carries nothing as xdotool judges it: its first
 * symbol is NoSymbol (which a modifier-only key such as <ALT>, "NoSymbol
 * Alt_L", passes too); 0 when none is. */
static int empty_keycode(Display* d, int min, int max) {
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, (KeyCode)min, max - min + 1, &per);
  int found = 0;
  for (int k = min; k <= max && !found && map; ++k)
    if (map[(k - min) * per] == NoSymbol) found = k;
  if (map) XFree(map);
  return found;
}

static void pause_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d || argc < 2) return 1;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  const char* text = argv[1];
  const size_t length = strlen(text);
  size_t at = 0;
  long typed = 0, refused = 0;
  int typing = 0;
  char line[256];
  size_t filled = 0;
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, typing ? 0 : -1) > 0) {
      const ssize_t n = read(0, line + filled, sizeof line - 1 - filled);
      if (n <= 0) break;
      filled += (size_t)n;
      line[filled] = 0;
      char* end;
      while ((end = strchr(line, '\n'))) {
        *end = 0;
        if (strcmp(line, "start") == 0) {
          typing = 1;
          printf("started\n");
          fflush(stdout);
        }
        if (strcmp(line, "stop") == 0) {
          typing = 0;
          printf("typed %ld refused %ld\n", typed, refused);
          fflush(stdout);
        }
        memmove(line, end + 1, strlen(end + 1) + 1);
        filled = strlen(line);
      }
    }
    if (!typing) continue;
    const unsigned long cp = next_code_point(text, &at);
    if (at >= length) at = 0;
    const KeySym keysym = cp < 0x100 ? cp : 0x1000000 | cp;
    const int keycode = empty_keycode(d, min, max);
    if (!keycode) {
      ++refused;
      pause_ms(12);
      continue;
    }
    KeySym bound = keysym, nothing = NoSymbol;
    XChangeKeyboardMapping(d, keycode, 1, &bound, 1);
    XSync(d, False);
    XTestFakeKeyEvent(d, (unsigned)keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, (unsigned)keycode, False, CurrentTime);
    XSync(d, False);
    pause_ms(12);
    XChangeKeyboardMapping(d, keycode, 1, &nothing, 1);
    XSync(d, False);
    ++typed;
  }
  XCloseDisplay(d);
  return 0;
}
