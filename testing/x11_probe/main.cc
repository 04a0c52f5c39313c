// Looks at an X display the way a person would, for the desktop program's tests (no window
// manager runs, so top-level windows are children of the root):
//
//   x11_probe find TITLE          one line per window titled TITLE: "<id> <x> <y> <w> <h>
//                                 viewable|unviewable"; exit 1 when there is none
//   x11_probe close TITLE         sends each such window WM_DELETE_WINDOW, as a close button does
//   x11_probe count TITLE RRGGBB  the number of pixels of that colour in the viewable window
//   x11_probe shot OUT.png        the whole screen as a PNG
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One connection serves the whole program: main opens it before run and closes it afterwards, so
// title, windowsTitled and run use it without checking for null.
Display* dpy = nullptr;

// Takes the UTF-8 name first and falls back to the older WM_NAME through XFetchName when that
// property is missing, empty or of another type. A window with neither gives an empty string.
std::string title(Window w) {
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of the title are read.
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

std::vector<Window> windowsTitled(const std::string& t) {
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  // A failed query looks the same as no match: run gets an empty list and exits with 1.
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i)
    if (title(children[i]) == t) out.push_back(children[i]);
  if (children) XFree(children);
  return out;
}

// Writes the image as 8-bit RGB without alpha, holding one row at a time.
bool writePng(const char* path, XImage* img) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, so its structures and the file are
  // released here and the caller gets false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img->width, img->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<size_t>(img->width) * 3);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      // The pixel is read as 0xRRGGBB: 0x3366CC gives the bytes 33, 66 and CC.
      unsigned long p = XGetPixel(img, x, y);
      row[x * 3] = (p >> 16) & 0xff;
      row[x * 3 + 1] = (p >> 8) & 0xff;
      row[x * 3 + 2] = p & 0xff;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only on closing, so a failing fclose counts as a failed
  // write.
  return std::fclose(f) == 0;
}

int run(int argc, char** argv) {
  std::string cmd = argv[1];
  // "shot" comes before the window search because its argument is a file path, not a title.
  if (cmd == "shot") {
    Window root = DefaultRootWindow(dpy);
    XWindowAttributes a;
    XGetWindowAttributes(dpy, root, &a);
    XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    const bool written = writePng(argv[2], img);
    XDestroyImage(img);
    return written ? 0 : 1;
  }
  auto wins = windowsTitled(argv[2]);
  if (wins.empty()) return 1;
  if (cmd == "find") {
    for (Window w : wins) {
      // Positions are relative to the parent; for children of the root they are screen
      // coordinates.
      XWindowAttributes a;
      XGetWindowAttributes(dpy, w, &a);
      std::printf("%lu %d %d %d %d %s\n", w, a.x, a.y, a.width, a.height, a.map_state == IsViewable ? "viewable" : "unviewable");
    }
    return 0;
  }
  if (cmd == "close") {
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False), del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    for (Window w : wins) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      // Under WM_PROTOCOLS the first data item names the protocol, the second carries the time.
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &e);
    }
    // Sending only queues the events; this waits until the server has processed them.
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "count" && argc == 4) {
    unsigned long want = std::strtoul(argv[3], nullptr, 16);
    long total = 0;
    for (Window w : wins) {
      XWindowAttributes a;
      XGetWindowAttributes(dpy, w, &a);
      // XGetImage on a window that is not viewable is an X error, which by default ends the
      // program.
      if (a.map_state != IsViewable) continue;
      XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
      if (!img) continue;
      // The mask drops bits above the 24 colour bits, so 0xFF3366CC counts as 3366CC.
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x)
          if ((XGetPixel(img, x, y) & 0xffffff) == want) ++total;
      XDestroyImage(img);
    }
    std::printf("%ld\n", total);
    return 0;
  }
  std::fprintf(stderr, "x11_probe: unknown command %s\n", argv[1]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_probe find|close|count|shot ...\n");
    return 2;
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x11_probe: cannot open display\n");
    return 2;
  }
  const int code = run(argc, argv);
  XCloseDisplay(dpy);
  return code;
}
