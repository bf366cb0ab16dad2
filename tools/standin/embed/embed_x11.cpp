// Puts a Chromium window inside the program's Wine window at a display, as
// the real browser control sits inside its parent: a child of Wine's X11
// window, over its content area, moving with it.
//   embed_x11 PARENT WINDOW X Y WIDTH HEIGHT TOP
// PARENT is Wine's X11 window of the program's window (its
// __wine_x11_whole_window). WINDOW is Chromium's: "#ID" for one embedded
// before, or else a text its title holds, waited for up to ten seconds. X, Y are the
// content area's top-left corner on the screen, WIDTH x HEIGHT its size; TOP
// is the height of Chromium's own bars, which are kept above the parent's
// top edge, out of sight. Prints Chromium's window id.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The window's title as Chromium sets it (_NET_WM_NAME, UTF-8), or "".
std::string titleOf(Display* display, Window window) {
  Atom name = XInternAtom(display, "_NET_WM_NAME", False), utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

Window findByTitle(Display* display, Window under, const char* title) {
  if (titleOf(display, under).find(title) != std::string::npos) return under;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findByTitle(display, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: embed_x11 PARENT WINDOW X Y WIDTH HEIGHT TOP\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "embed_x11: no display\n");
    return 1;
  }
  Window parent = std::strtoul(argv[1], nullptr, 0);
  int x = std::atoi(argv[3]), y = std::atoi(argv[4]), width = std::atoi(argv[5]), height = std::atoi(argv[6]);
  int top = std::atoi(argv[7]);
  Window root = DefaultRootWindow(display);

  Window window = 0;
  if (argv[2][0] == '#') {
    window = std::strtoul(argv[2] + 1, nullptr, 0);
  } else {
    for (int tries = 0; tries < 100 && !window; ++tries) {
      window = findByTitle(display, root, argv[2]);
      if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!window) {
    std::fprintf(stderr, "embed_x11: no window titled %s\n", argv[2]);
    return 1;
  }

  int parentX = 0, parentY = 0;
  Window child;
  XTranslateCoordinates(display, parent, root, 0, 0, &parentX, &parentY, &child);
  int left = x - parentX, above = y - parentY - top;
  XReparentWindow(display, window, parent, left, above);
  XMoveResizeWindow(display, window, left, above, unsigned(width), unsigned(height + top));
  XMapRaised(display, window);
  XSync(display, False);
  std::printf("%lu\n", window);
  XCloseDisplay(display);
  return 0;
}
