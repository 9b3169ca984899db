// Waits for the start screen's first paint: polls a screen area (MIT-SHM, so
// a grab is a copy inside the X server) until it shows the start page's dark
// background with the gold badge on it, then prints the wall-clock time.
// Usage: paintwatch X Y W H TIMEOUT_MS   (DISPLAY from the environment)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The badge is a radial gradient from #ecd9b0 to #8a6a2a (dimmed to 80% while
// it breathes); the page background is #0c0a12.
static int gold(unsigned r, unsigned g, unsigned b) {
  return r >= 110 && r >= g && g >= b && r - b >= 60 && g - b >= 30;
}
static int background(unsigned r, unsigned g, unsigned b) {
  return abs((int)r - 0x0c) + abs((int)g - 0x0a) + abs((int)b - 0x12) <= 12;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: paintwatch X Y W H TIMEOUT_MS\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
  double deadline = now_ms() + atof(argv[5]);
  Display* d = XOpenDisplay(NULL);
  if (!d || !XShmQueryExtension(d)) {
    fprintf(stderr, "paintwatch: no display with MIT-SHM\n");
    return 2;
  }
  int screen = DefaultScreen(d);
  XShmSegmentInfo shm;
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, NULL, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, img->bytes_per_line * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, NULL);  // freed once both sides detach
  if (img->bits_per_pixel != 32) {
    fprintf(stderr, "paintwatch: needs a 24-bit screen\n");
    return 2;
  }
  printf("ready\n");
  fflush(stdout);

  const long need_gold = 300;  // the 56 px badge has ~2400 px; text and noise have few
  int rc = 1;
  while (now_ms() < deadline) {
    double t = now_ms();
    XShmGetImage(d, RootWindow(d, screen), img, x, y, AllPlanes);
    long golden = 0, dark = 0;
    for (int j = 0; j < h; j++) {
      for (int i = 0; i < w; i++) {
        // 24-bit TrueColor in 32-bit pixels, as Xvfb -screen WxHx24 makes it
        unsigned p = ((const unsigned*)(img->data + (long)j * img->bytes_per_line))[i];
        unsigned r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        if (gold(r, g, b)) golden++;
        else if (background(r, g, b)) dark++;
      }
    }
    // Mostly page background, with the badge on it: the service page's
    // coloured backdrop does not pass for it.
    if (golden >= need_gold && dark * 10 >= (long)w * h * 6) {
      printf("%.1f\n", t);
      rc = 0;
      break;
    }
    usleep(4000);
  }
  if (rc) printf("timeout\n");
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  return rc;
}
