// The start-up steps of a GTK + WebKitGTK program, seen from outside it: a
// library the benchmark preloads (LD_PRELOAD) into the launched process only,
// which wraps the calls that begin or end each step and writes one line per
// call to the file named by LUMORA_BENCH_STEPS:
//
//   <wall-clock µs> <thread id> <p|l> <event> [detail]
//
// (p: the executable itself made the call; l: a library did). It wraps only
// calls that cross into a shared library (GTK, WebKit, GLib, libgcrypt, zlib,
// libc, the dynamic loader), so it sees what the program asks of them, never
// the program's own code; `run --trace` (trace.mjs) turns the lines into the
// start-up timeline. The program itself writes nothing. Each wrapper costs a
// clock read and one write(2), a few microseconds.
//
// The library takes itself out of LD_PRELOAD at once, so the processes the
// program starts (bwrap, WebKit's web and network processes) run as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int out = -1;
static void* main_program;  // the executable's own base: calls from it, not from libraries

__attribute__((constructor)) static void steps_init(void) {
  const char* file = getenv("LUMORA_BENCH_STEPS");
  if (file) out = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  unsetenv("LD_PRELOAD");
  unsetenv("LUMORA_BENCH_STEPS");
}

static int from_program(void* ret);

// `own`: the call came from the executable itself, not from a library.
static void mark_from(int own, const char* event, const char* detail) {
  if (out < 0) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char line[512];
  const long long us = (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
  const int n = snprintf(line, sizeof line, "%lld %ld %c %s%s%.400s\n", us, (long)syscall(SYS_gettid),
                         own ? 'p' : 'l', event, detail ? " " : "", detail ? detail : "");
  if (n > 0) (void)!write(out, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
}

#define mark(event, detail) mark_from(from_program(__builtin_return_address(0)), event, detail)

// Whether the caller at `ret` is the executable itself rather than a library.
static int from_program(void* ret) {
  Dl_info info;
  return main_program && dladdr(ret, &info) && info.dli_fbase == main_program;
}

#define REAL(name) \
  static __typeof__(name)* real; \
  if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// ---- the program's start ------------------------------------------------------

typedef int (*main_fn)(int, char**, char**);
static main_fn program_main;

static int main_wrapper(int argc, char** argv, char** envp) {
  mark("main", NULL);
  return program_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
  start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  // Every library is loaded, relocated and initialised here.
  mark("libraries-loaded", NULL);
  program_main = main;
  Dl_info info;
  if (dladdr((void*)main, &info)) main_program = info.dli_fbase;
  return real(main_wrapper, argc, argv, init, fini, rtld_fini, stack_end);
}

// ---- one instance: the lock and the socket ------------------------------------

int flock(int fd, int op);
int flock(int fd, int op) {
  REAL(flock);
  const int r = real(fd, op);
  mark("flock", NULL);
  return r;
}

int listen(int fd, int backlog);
int listen(int fd, int backlog) {
  REAL(listen);
  const int r = real(fd, backlog);
  mark("listen", NULL);
  return r;
}

// Unix sockets the process connects to: the display, the buses.
int connect(int fd, const struct sockaddr* address, socklen_t len) {
  REAL(connect);
  char path[120] = "";
  if (address && address->sa_family == AF_UNIX && len > sizeof(sa_family_t)) {
    const struct sockaddr_un* un = (const struct sockaddr_un*)address;
    const size_t n = len - sizeof(sa_family_t);
    if (un->sun_path[0]) snprintf(path, sizeof path, "%.*s", (int)n, un->sun_path);
    else snprintf(path, sizeof path, "@%.*s", (int)(n - 1), un->sun_path + 1);
  }
  const int own = from_program(__builtin_return_address(0));
  mark_from(own, "connect>", path[0] ? path : NULL);
  const int r = real(fd, address, len);
  mark_from(own, "connect<", NULL);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  const int r = real(path, mode);
  if (r == 0) mark("mkdir", path);
  return r;
}

// Opens of Lumora's window-state file (other files pass unseen).
static void note_open(const char* path) {
  if (path && strstr(path, "window-state")) mark("open-window-state", path);
}

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  note_open(path);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  note_open(path);
  return real(path, flags, mode);
}

// ---- threads the program itself starts ----------------------------------------

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  REAL(pthread_create);
  if (from_program(__builtin_return_address(0))) mark_from(1, "thread", NULL);
  return real(thread, attr, start, arg);
}

// ---- GLib, GTK, GDK -------------------------------------------------------------

int gtk_init_check(int* argc, char*** argv);
int gtk_init_check(int* argc, char*** argv) {
  REAL(gtk_init_check);
  mark("gtk_init>", NULL);
  const int r = real(argc, argv);
  mark("gtk_init<", NULL);
  return r;
}

void gtk_init(int* argc, char*** argv);
void gtk_init(int* argc, char*** argv) {
  REAL(gtk_init);
  mark("gtk_init>", NULL);
  real(argc, argv);
  mark("gtk_init<", NULL);
}

void gtk_window_set_default_icon_list(void* list);
void gtk_window_set_default_icon_list(void* list) {
  REAL(gtk_window_set_default_icon_list);
  real(list);
  mark("default-icons", NULL);
}

void* gdk_pixbuf_loader_new_with_type(const char* type, void** error);
void* gdk_pixbuf_loader_new_with_type(const char* type, void** error) {
  REAL(gdk_pixbuf_loader_new_with_type);
  mark("pixbuf-loader", type);
  return real(type, error);
}

void* gdk_pixbuf_loader_new(void);
void* gdk_pixbuf_loader_new(void) {
  REAL(gdk_pixbuf_loader_new);
  mark("pixbuf-loader", "any");
  return real();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* files, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
  REAL(posix_spawn);
  const int own = from_program(__builtin_return_address(0));
  mark_from(own, "spawn>", path);
  const int r = real(pid, path, files, attr, argv, envp);
  mark_from(own, "spawn<", NULL);
  return r;
}

void* g_subprocess_newv(const char* const* argv, int flags, void** error);
void* g_subprocess_newv(const char* const* argv, int flags, void** error) {
  REAL(g_subprocess_newv);
  mark("subprocess>", argv && argv[0] ? argv[0] : NULL);
  void* r = real(argv, flags, error);
  mark("subprocess<", NULL);
  return r;
}

void g_subprocess_wait_check_async(void* p, void* cancellable, void* callback, void* data);
void g_subprocess_wait_check_async(void* p, void* cancellable, void* callback, void* data) {
  REAL(g_subprocess_wait_check_async);
  mark("subprocess-wait", NULL);
  real(p, cancellable, callback, data);
}

int g_subprocess_wait_check_finish(void* p, void* result, void** error);
int g_subprocess_wait_check_finish(void* p, void* result, void** error) {
  REAL(g_subprocess_wait_check_finish);
  const int r = real(p, result, error);
  mark("subprocess-ended", r ? "ok" : "failed");
  return r;
}

// The event loop begins (and, much later, ends).
void gtk_main(void);
void gtk_main(void) {
  REAL(gtk_main);
  mark("gtk_main", NULL);
  real();
}

void* g_bus_get_sync(int type, void* cancellable, void** error);
void* g_bus_get_sync(int type, void* cancellable, void** error) {
  REAL(g_bus_get_sync);
  mark("bus_get_sync>", NULL);
  void* r = real(type, cancellable, error);
  mark("bus_get_sync<", NULL);
  return r;
}

unsigned g_bus_own_name_on_connection(void* c, const char* name, int flags, void* acquired, void* lost, void* data,
                                      void* destroy);
unsigned g_bus_own_name_on_connection(void* c, const char* name, int flags, void* acquired, void* lost, void* data,
                                      void* destroy) {
  REAL(g_bus_own_name_on_connection);
  mark("bus-own-name", name);
  return real(c, name, flags, acquired, lost, data, destroy);
}

void* gtk_window_new(int type);
void* gtk_window_new(int type) {
  REAL(gtk_window_new);
  mark("gtk_window_new", NULL);
  return real(type);
}

void gtk_widget_show(void* widget);
void gtk_widget_show(void* widget) {
  REAL(gtk_widget_show);
  static int (*is_toplevel)(void*);
  if (!is_toplevel) is_toplevel = (int (*)(void*))dlsym(RTLD_DEFAULT, "gtk_widget_is_toplevel");
  const int top = is_toplevel && is_toplevel(widget);
  if (top) mark("window-show>", NULL);
  real(widget);
  if (top) mark("window-show<", NULL);
}

void gtk_widget_show_all(void* widget);
void gtk_widget_show_all(void* widget) {
  REAL(gtk_widget_show_all);
  mark("window-show>", NULL);
  real(widget);
  mark("window-show<", NULL);
}

// Frames GTK draws (the first ones: the window's background, then the page).
void gdk_window_end_draw_frame(void* window, void* context);
void gdk_window_end_draw_frame(void* window, void* context) {
  REAL(gdk_window_end_draw_frame);
  static int frames;
  real(window, context);
  if (frames < 20) {
    ++frames;
    mark("frame-drawn", NULL);
  }
}

// ---- WebKitGTK --------------------------------------------------------------------

void* webkit_web_context_new_with_website_data_manager(void* manager);
void* webkit_web_context_new_with_website_data_manager(void* manager) {
  REAL(webkit_web_context_new_with_website_data_manager);
  mark("web-context>", NULL);
  void* r = real(manager);
  mark("web-context<", NULL);
  return r;
}

void webkit_web_context_set_sandbox_enabled(void* context, int on);
void webkit_web_context_set_sandbox_enabled(void* context, int on) {
  REAL(webkit_web_context_set_sandbox_enabled);
  mark("sandbox-set", on ? "on" : "off");
  real(context, on);
}

void webkit_web_context_set_cache_model(void* context, int model);
void webkit_web_context_set_cache_model(void* context, int model) {
  REAL(webkit_web_context_set_cache_model);
  mark("cache-model", NULL);
  real(context, model);
}

void webkit_web_context_register_uri_scheme(void* context, const char* scheme, void* cb, void* data, void* destroy);
void webkit_web_context_register_uri_scheme(void* context, const char* scheme, void* cb, void* data, void* destroy) {
  REAL(webkit_web_context_register_uri_scheme);
  mark("uri-scheme", scheme);
  real(context, scheme, cb, data, destroy);
}

void* webkit_user_content_manager_new(void);
void* webkit_user_content_manager_new(void) {
  REAL(webkit_user_content_manager_new);
  mark("content-manager", NULL);
  return real();
}

void webkit_user_content_manager_add_script(void* manager, void* script);
void webkit_user_content_manager_add_script(void* manager, void* script) {
  REAL(webkit_user_content_manager_add_script);
  real(manager, script);
  mark("add-script", NULL);
}

int webkit_user_content_manager_register_script_message_handler_with_reply(void* m, const char* name,
                                                                            const char* world);
int webkit_user_content_manager_register_script_message_handler_with_reply(void* m, const char* name,
                                                                            const char* world) {
  REAL(webkit_user_content_manager_register_script_message_handler_with_reply);
  const int r = real(m, name, world);
  mark("message-handler", name);
  return r;
}

void webkit_web_view_load_uri(void* view, const char* uri);
void webkit_web_view_load_uri(void* view, const char* uri) {
  REAL(webkit_web_view_load_uri);
  mark("load-uri>", uri);
  real(view, uri);
  mark("load-uri<", NULL);
}

const char* webkit_uri_scheme_request_get_uri(void* request);
const char* webkit_uri_scheme_request_get_uri(void* request) {
  REAL(webkit_uri_scheme_request_get_uri);
  const char* r = real(request);
  mark("page-request", r);
  return r;
}

void webkit_uri_scheme_request_finish_with_response(void* request, void* response);
void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  REAL(webkit_uri_scheme_request_finish_with_response);
  mark("page-served", NULL);
  real(request, response);
}

// A page command's message reaches the bridge (Lumora reads its text).
char* jsc_value_to_string(void* value);
char* jsc_value_to_string(void* value) {
  REAL(jsc_value_to_string);
  char* r = real(value);
  if (from_program(__builtin_return_address(0))) mark_from(1, "bridge-call", r && strlen(r) < 120 ? r : NULL);
  return r;
}

void webkit_script_message_reply_return_value(void* reply, void* value);
void webkit_script_message_reply_return_value(void* reply, void* value) {
  REAL(webkit_script_message_reply_return_value);
  mark("bridge-answer", NULL);
  real(reply, value);
}

// ---- the tray's menu ----------------------------------------------------------------

void* dbusmenu_server_new(const char* path);
void* dbusmenu_server_new(const char* path) {
  REAL(dbusmenu_server_new);
  mark("menu-server>", NULL);
  void* r = real(path);
  mark("menu-server<", NULL);
  return r;
}

// ---- zlib: the built-in pages' decompression (Lumora's own calls only) ----------

int inflateInit2_(void* stream, int bits, const char* version, int size);
int inflateInit2_(void* stream, int bits, const char* version, int size) {
  REAL(inflateInit2_);
  if (from_program(__builtin_return_address(0))) mark_from(1, "inflate>", NULL);
  return real(stream, bits, version, size);
}

int inflateEnd(void* stream);
int inflateEnd(void* stream) {
  REAL(inflateEnd);
  const int r = real(stream);
  if (from_program(__builtin_return_address(0))) mark_from(1, "inflate<", NULL);
  return r;
}

// ---- the update check: its transfers (libsoup) and libgcrypt ---------------

// The program's HTTP requests, from the send to the answer's headers.
void* soup_session_send(void* session, void* msg, void* cancellable, void** error);
void* soup_session_send(void* session, void* msg, void* cancellable, void** error) {
  REAL(soup_session_send);
  const int own = from_program(__builtin_return_address(0));
  if (own) mark_from(1, "http-send>", NULL);
  void* r = real(session, msg, cancellable, error);
  if (own) mark_from(1, "http-send<", r ? "ok" : "failed");
  return r;
}

const char* gcry_check_version(const char* req);
const char* gcry_check_version(const char* req) {
  REAL(gcry_check_version);
  mark("gcry_check_version>", NULL);
  const char* r = real(req);
  mark("gcry_check_version<", NULL);
  return r;
}
