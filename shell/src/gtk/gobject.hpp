// GLib, GObject and WebKit handles on the shell's one RAII pattern.
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include "shell/handle.hpp"

namespace shell::gtk {

template <class T>
struct GObjectTraits {
  using type = T;
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};
// One GObject reference.
template <class T>
using Ref = SharedRef<GObjectTraits<T>>;

struct GBytesTraits {
  using type = GBytes;
  static void ref(GBytes* p) { g_bytes_ref(p); }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};
using BytesRef = SharedRef<GBytesTraits>;

struct UserScriptTraits {
  using type = WebKitUserScript;
  static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
using UserScriptRef = SharedRef<UserScriptTraits>;

struct ReplyTraits {
  using type = WebKitScriptMessageReply;
  static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
using ReplyRef = SharedRef<ReplyTraits>;

struct MainContextTraits {
  using type = GMainContext;
  static void ref(GMainContext* p) { g_main_context_ref(p); }
  static void unref(GMainContext* p) { g_main_context_unref(p); }
};
using MainContextRef = SharedRef<MainContextTraits>;

struct GErrorTraits {
  using type = GError*;
  static GError* invalid() { return nullptr; }
  static void close(GError* e) { g_error_free(e); }
};
using ErrorPtr = UniqueHandle<GErrorTraits>;

struct GCharTraits {
  using type = char*;
  static char* invalid() { return nullptr; }
  static void close(char* p) { g_free(p); }
};
// A string GLib allocated.
using GText = UniqueHandle<GCharTraits>;

// A GLib event source the owner removes when done.
struct SourceTraits {
  using type = guint;
  static guint invalid() { return 0; }
  static void close(guint id) { g_source_remove(id); }
};
using SourceId = UniqueHandle<SourceTraits>;

}  // namespace shell::gtk
