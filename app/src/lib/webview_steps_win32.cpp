// WebView2: ICoreWebView2Settings4 for password saving and autofill,
// ICoreWebView2_19 for the memory-usage target level. An older runtime that
// lacks either interface keeps its defaults.
#include <webview2_mingw.h>

#include "shell/win32/com.hpp"
#include "webview_steps.hpp"

namespace lumora {
namespace {

using shell::win32::Com;

Com<ICoreWebView2> core_of(ICoreWebView2Controller* controller) {
  Com<ICoreWebView2> view;
  if (controller) (void)controller->get_CoreWebView2(view.put());
  return view;
}

}  // namespace

void enable_autofill(shell::Window& window) {
  (void)window.with_webview([](shell::NativeWebview native) {
    auto view = core_of(native.controller);
    if (!view) return;
    Com<ICoreWebView2Settings> settings;
    if (FAILED(view->get_Settings(settings.put())) || !settings) return;
    auto settings4 = shell::win32::query<ICoreWebView2Settings4>(settings.get());
    if (!settings4) return;
    // Each is tried whatever the other answered.
    (void)settings4->put_IsPasswordAutosaveEnabled(TRUE);
    (void)settings4->put_IsGeneralAutofillEnabled(TRUE);
  });
}

void set_memory_target_low(shell::Window& window, bool low) {
  (void)window.with_webview([low](shell::NativeWebview native) {
    auto view = core_of(native.controller);
    auto view19 = shell::win32::query<ICoreWebView2_19>(view.get());
    if (!view19) return;
    (void)view19->put_MemoryUsageTargetLevel(low ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW
                                                 : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
  });
}

}  // namespace lumora
