// Closes the window of a process as a window manager's close button does (WM_DELETE_WINDOW), on
// the X server that DISPLAY names, and says what became of it within 10 s: "hidden" (no longer
// mapped) or "shown" (still mapped: minimised, where no window manager runs, leaves it so).
//
//   x_close PID   (exit 2: no mapped top-level window of that process)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long PidOf(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long n, left;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left,
                         &data) == Success &&
      data != NULL && n == 1 && format == 32)
    pid = *(long*)data;
  if (data != NULL) XFree(data);
  return pid;
}

static int Mapped(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: x_close PID\n");
    return 2;
  }
  const long pid = strtol(argv[1], NULL, 10);
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x_close: cannot open the display\n");
    return 2;
  }
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root_return, parent, *children = NULL, target = 0;
  unsigned int count = 0;
  XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count);
  for (unsigned int i = 0; i < count && target == 0; ++i)
    if (PidOf(d, children[i], pid_atom) == pid && Mapped(d, children[i])) target = children[i];
  if (children != NULL) XFree(children);
  if (target == 0) {
    fprintf(stderr, "x_close: no mapped window of process %ld\n", pid);
    return 2;
  }
  XEvent e = {0};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)delete_window;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, target, False, NoEventMask, &e);
  XFlush(d);
  for (int i = 0; i < 100; ++i) {
    struct timespec tenth = {0, 100000000};
    nanosleep(&tenth, NULL);
    if (!Mapped(d, target)) {
      printf("hidden\n");
      return 0;
    }
  }
  printf("shown\n");
  return 0;
}
