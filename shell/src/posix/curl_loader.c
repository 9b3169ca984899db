/* libcurl, loaded with the first transfer rather than with the program.

   The library brings a dozen more with it (OpenSSL, GnuTLS through librtmp,
   libssh2, LDAP, Kerberos, nghttp2...), and loading them with their
   constructors took some 7 ms before main, on the way to the first window
   (tools/bench, `run --trace`), while the first update check comes hundreds
   of milliseconds later, on a worker. So the program is not linked against
   it: these definitions stand in for the few functions http_curl.cpp calls
   and forward them to the library, opened on the first call. Without the
   library every call fails as a transfer would (CURLE_FAILED_INIT), and
   curl_easy_strerror says why.

   C, not C++: the variadic functions take an enum as their last named
   parameter, which va_start accepts only in C. */
#include "curl_loader.h"

/* curl.h's type-checking macros carry the names defined here. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

static struct {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)(void);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
} lib;
static int loaded;
static char load_error[512] = "libcurl could not be loaded";
static pthread_once_t once = PTHREAD_ONCE_INIT;

#define RESOLVE(so, field, name) (*(void**)&lib.field = dlsym(so, name)) != NULL

/* Opened once, and kept for the life of the process. */
static void load(void) {
  void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    const char* why = dlerror();
    snprintf(load_error, sizeof load_error, "libcurl could not be loaded: %s", why ? why : "libcurl.so.4 not found");
    return;
  }
  loaded = RESOLVE(so, global_init, "curl_global_init") && RESOLVE(so, easy_init, "curl_easy_init") &&
           RESOLVE(so, easy_setopt, "curl_easy_setopt") && RESOLVE(so, easy_perform, "curl_easy_perform") &&
           RESOLVE(so, easy_getinfo, "curl_easy_getinfo") && RESOLVE(so, easy_cleanup, "curl_easy_cleanup") &&
           RESOLVE(so, easy_strerror, "curl_easy_strerror") && RESOLVE(so, slist_append, "curl_slist_append") &&
           RESOLVE(so, slist_free_all, "curl_slist_free_all");
  if (!loaded) snprintf(load_error, sizeof load_error, "libcurl could not be loaded: libcurl.so.4 lacks a function");
}

static int ready(void) {
  pthread_once(&once, load);
  return loaded;
}

void shell_open_curl(void) { (void)ready(); }

CURLcode curl_global_init(long flags) { return ready() ? lib.global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return ready() ? lib.easy_init() : NULL; }

/* The one argument after the option has the type its number says (curl.h:
   CURLOPTTYPE_*), and is passed on as that type. */
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
  switch (option - option % 10000) {
    case CURLOPTTYPE_LONG:
      result = lib.easy_setopt(handle, option, va_arg(args, long));
      break;
    case CURLOPTTYPE_OBJECTPOINT:
    case CURLOPTTYPE_BLOB:
      result = lib.easy_setopt(handle, option, va_arg(args, void*));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      result = lib.easy_setopt(handle, option, va_arg(args, void (*)(void)));
      break;
    case CURLOPTTYPE_OFF_T:
      result = lib.easy_setopt(handle, option, va_arg(args, curl_off_t));
      break;
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) { return ready() ? lib.easy_perform(handle) : CURLE_FAILED_INIT; }

/* Every CURLINFO takes a pointer to where its value goes. */
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return lib.easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  if (ready()) lib.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) { return ready() ? lib.easy_strerror(code) : load_error; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return ready() ? lib.slist_append(list, text) : NULL;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (ready()) lib.slist_free_all(list);
}
