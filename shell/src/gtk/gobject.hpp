// GLib, GObject and WebKit handles on the shell's one RAII pattern.
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include "shell/handle.hpp"

namespace shell::gtk {

// One GObject reference.
template <class T>
using Ref = SharedRef<RefWith<T, &g_object_ref, &g_object_unref>>;
using BytesRef = SharedRef<RefWith<GBytes, &g_bytes_ref, &g_bytes_unref>>;
using UserScriptRef = SharedRef<RefWith<WebKitUserScript, &webkit_user_script_ref, &webkit_user_script_unref>>;
using ReplyRef =
    SharedRef<RefWith<WebKitScriptMessageReply, &webkit_script_message_reply_ref, &webkit_script_message_reply_unref>>;
using MainContextRef = SharedRef<RefWith<GMainContext, &g_main_context_ref, &g_main_context_unref>>;

using ErrorPtr = UniqueHandle<CloseWith<GError*, &g_error_free>>;
// A string GLib allocated.
using GText = UniqueHandle<CloseWith<char*, &g_free>>;
// A GLib event source the owner removes when done.
using SourceId = UniqueHandle<CloseWith<guint, &g_source_remove>>;

}  // namespace shell::gtk
