// The platform webview handed to Window::with_webview, for the few settings
// that only the platform offers. Declared without the platform's headers.
#pragma once

#ifdef _WIN32
struct ICoreWebView2Controller;
#else
typedef struct _WebKitWebView WebKitWebView;
#endif

namespace shell {

struct NativeWebview {
#ifdef _WIN32
  ICoreWebView2Controller* controller = nullptr;  // WebView2
#else
  WebKitWebView* view = nullptr;  // WebKitGTK
#endif
};

}  // namespace shell
