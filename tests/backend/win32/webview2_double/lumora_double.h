// The test side of the WebView2 double: read what the backend asked of the
// engine, and make the engine raise its events. Any thread: calls from other
// threads are carried to the thread that created the environment (the
// backend's UI thread) and wait for it, as the engine itself would run them.
//
// Webviews and frames are numbered in the order they were made, from 0. A
// webview closed with its browser process keeps its number, but its page is
// gone: what acts as the page on it answers -1, as for no such webview.
// Texts are UTF-8.
#pragma once

#include <stddef.h>

#ifdef LUMORA_DOUBLE_BUILD
#define LUMORA_DOUBLE_API extern "C" __declspec(dllexport)
#else
#define LUMORA_DOUBLE_API extern "C" __declspec(dllimport)
#endif

// The log: one entry per call the backend made, "<what> [wvN] <details>", e.g.
//   "environment args=--disable-features=X user-data=C:\..."
//   "setting wv0 IsGeneralAutofillEnabled=0"
//   "add-script wv0 <script>"
//   "navigation wv0 https://x/ user=1 redirect=0 -> cancelled"
//   "served wv0 https://lumora.localhost/index.html 200 text/html 123"
//   "post-json wv0 {...}"            "memory-level wv0 1"
//   "process-failed wv0 1"           "close wv0"
//   "document wv0 https://x/ scripts=3/3"   (a new document, and the added scripts in place)
//   "completed wv0 4 loaded"         "completed wv0 5 cancelled"
//   "dead-call wv0 Navigate"         (a call on a webview whose browser process ended)
// Returns the length of entry `index` (0 when there is none) and copies as
// much as fits, terminated, into `out`.
LUMORA_DOUBLE_API int lumora_double_log_count(void);
LUMORA_DOUBLE_API size_t lumora_double_log_entry(int index, char* out, size_t capacity);

// Forgets the log and every webview; the switches return to success.
LUMORA_DOUBLE_API void lumora_double_reset(void);

// Switches: the next environment / controller creations complete with this
// HRESULT (S_OK: they succeed).
LUMORA_DOUBLE_API void lumora_double_fail_environment(long hresult);
LUMORA_DOUBLE_API void lumora_double_fail_controllers(long hresult);
// Only the next `times` environment creations fail, with ERROR_INVALID_STATE:
// a browser process started with other options on the same profile folder
// is still ending.
LUMORA_DOUBLE_API void lumora_double_environment_busy(int times);
// Only the next `times` controller creations fail, with `hresult`.
LUMORA_DOUBLE_API void lumora_double_fail_next_controllers(long hresult, int times);
// A browser process of an earlier run, started with the browser arguments
// `args` (an earlier version's, before an update changed them), is still
// ending on the profile folder: the next `refusals` controller creations from
// an environment made with other arguments fail with ERROR_INVALID_STATE
// ("controller-failed"); then it has ended.
LUMORA_DOUBLE_API void lumora_double_earlier_browser_ending(const char* args, int refusals);

// Webviews made from now on run on an older runtime, whose newest settings
// interface is ICoreWebView2Settings<newest> (up to 9): QueryInterface for a
// later one fails. The reset gives 9 again.
LUMORA_DOUBLE_API void lumora_double_settings_newest(int newest);

LUMORA_DOUBLE_API int lumora_double_webview_count(void);
// The window the controller was made for; 0 for no such webview.
LUMORA_DOUBLE_API void* lumora_double_parent_window(int webview);
// The current top document's address (get_Source). Length, as log_entry.
LUMORA_DOUBLE_API size_t lumora_double_source(int webview, char* out, size_t capacity);

// A top-level navigation the page or user starts. Returns 1 when the backend
// cancelled it (NavigationCompleted with OPERATION_CANCELED follows, later),
// 0 when it went ahead (the document then changes: SourceChanged,
// ContentLoading, NavigationCompleted), -1 for no such webview.
LUMORA_DOUBLE_API int lumora_double_navigate(int webview, const char* url, int user_initiated, int redirect);
// A navigation to `url` that the server redirects to `to` (NavigationStarting
// again, IsRedirected, the same navigation id). Returns 0 when the document
// at `to` loaded, 1 when the first step was cancelled, 2 when the redirect
// was, -1 for no such webview.
LUMORA_DOUBLE_API int lumora_double_redirect(int webview, const char* url, const char* to, int user_initiated);
// The page of `webview` stops answering: its ProcessFailed handlers hear
// RENDER_PROCESS_UNRESPONSIVE now and again every `period_ms` (the runtime:
// about every 15 s), each logged as "process-failed wvN 2", until it answers
// again (`period_ms` <= 0, logged "responsive wvN") or its browser process
// ends. Returns 0, or -1 for no such webview.
LUMORA_DOUBLE_API int lumora_double_hang(int webview, int period_ms);
// With no engine work pending: how many references to the webview the
// backend holds (the engine's own two not counted); -1 for no such webview.
// Every reference taken or dropped off the UI thread is logged
// ("wrong-thread wv0 Release").
LUMORA_DOUBLE_API int lumora_double_held_outside(int webview);
// A frame's navigation (FrameNavigationStarting, and the frame's own
// NavigationStarting when `frame` >= 0). Returns as lumora_double_navigate.
LUMORA_DOUBLE_API int lumora_double_frame_navigate(int webview, int frame, const char* url, int user_initiated);
// A page asks for a new window. Returns bit 1 when the backend set Handled,
// bit 2 when it gave a webview of its own (put_NewWindow); -1 for no webview.
LUMORA_DOUBLE_API int lumora_double_new_window(int webview, const char* url, int user_initiated);
// A frame is created in the top document (FrameCreated). Returns its number
// within the webview, or -1.
LUMORA_DOUBLE_API int lumora_double_create_frame(int webview, const char* name);
// A web message. `frame` < 0: the top document's (WebMessageReceived on the
// webview); otherwise that frame's (WebMessageReceived on the frame).
// `as_string`: the page posted a string (TryGetWebMessageAsString gives it);
// otherwise `message` is the JSON the page posted. Returns the number of
// handlers that received it, -1 for no such webview or frame.
LUMORA_DOUBLE_API int lumora_double_web_message(int webview, int frame, const char* source, const char* message,
                                                int as_string);

// What the backend served for a resource request.
struct LumoraDoubleResponse {
  int intercepted;    // 0: no filter matched, or no handler gave a response
  int status;
  char reason[128];
  char headers[4096];  // "Name: value\n" per header
  unsigned char* body; // free with lumora_double_free
  size_t body_size;
};
// A resource request of the page for `url` (method "GET", context
// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_*). Waits up to 10 s for a deferral.
// Returns 0 when the request was made (see out->intercepted), -1 otherwise.
LUMORA_DOUBLE_API int lumora_double_request_resource(int webview, const char* url, int context,
                                                     struct LumoraDoubleResponse* out);
LUMORA_DOUBLE_API void lumora_double_free(void* p);

// A process behind `webview` fails (COREWEBVIEW2_PROCESS_FAILED_KIND): its
// ProcessFailed handlers hear of it. BROWSER_PROCESS_EXITED (0) is the one
// browser process of every webview: the engine closes them all (each of their
// later calls but the controller's Close fails with ERROR_INVALID_STATE and is
// logged as "dead-call"), then raises the event on each; a new controller may
// then be made, as a new webview. Returns the number of handlers that received
// it, -1 for no such webview (or one already closed so).
LUMORA_DOUBLE_API int lumora_double_process_failed(int webview, int kind);
