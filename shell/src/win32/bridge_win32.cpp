// The page-command bridge on WebView2. bridge_page.js (the page-facing object)
// and bridge_webview2.js (the forwarder) run in every top-frame document; the
// forwarder talks to the shell by web messages. The caller's address is the
// one WebView2 reports for the message; frames' messages are refused. Both
// scripts share the page's world, so links are handed to the default browser
// by the engine's own NewWindowRequested (with its user-gesture flag), never
// by a message the page could forge.
#include "backend.hpp"
#include "bridge_page_js.hpp"
#include "bridge_webview2_js.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

HRESULT on_message(WindowWin32& w, ICoreWebView2* view, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source, text;
  args->get_Source(source.put());
  // A message that is not a string is none of the bridge's.
  if (FAILED(args->TryGetWebMessageAsString(text.put())) || !text) return S_OK;
  // This event carries the top document's messages; frames' go to frame
  // objects the shell never listens to. The address is checked against the
  // top document's all the same, so a frame's message is refused however it
  // arrives.
  CoString top;
  view->get_Source(top.put());
  const bool top_frame = source && top && std::wstring_view(source.get()) == std::wstring_view(top.get());
  MessageSource from{source ? narrow(source.get()) : std::string(), top_frame, false};
  // The answer may come from a pool thread's command, and what carries it may
  // be dropped there: it holds the window weakly, never the webview, and
  // reaches the webview on the loop (the bridge sends from there). An answer
  // for a document that is gone was dropped before this.
  auto send = [weak = w.weak_from_this()](std::string answer) {
    auto window = weak.lock();
    if (window && !window->closed() && window->view()) window->view()->PostWebMessageAsString(widen(answer).c_str());
  };
  // UTF-8 has at least a byte for each UTF-16 unit: more units than the limit
  // is refused from the first bytes alone, never narrowed whole.
  const std::wstring_view units(text.get(), wcsnlen(text.get(), max_message_size + 1));
  if (units.size() > max_message_size) {
    (void)w.page_bridge().refuse_oversized(from, narrow(units.substr(0, call_head_size)),
                                           std::move(send));
    return S_OK;
  }
  (void)w.page_bridge().receive(w.app(), w.app().bridge(), w.label(), from, narrow(text.get()), std::move(send));
  return S_OK;
}

}  // namespace

Status attach_bridge(WindowWin32& window, ICoreWebView2* view) {
  // Both scripts run before the page's own, once in place (the window starts
  // its first document after their completions).
  const std::string page = "if (window === window.top) {\n" + with_bridge_limits(bridge_page_js) + "\n}";
  if (auto added = window.add_document_script(page); !added) return added;
  if (auto added = window.add_document_script(with_bridge_limits(bridge_webview2_js)); !added) return added;
  EventRegistrationToken token{};
  auto weak = window.weak_from_this();
  const HRESULT hr = view->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [weak](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto w = weak.lock();
            return w && !w->closed() ? on_message(*w, sender, args) : S_OK;
          })
          .get(),
      &token);
  if (FAILED(hr)) return fail("the page bridge could not be registered: " + hresult_text(hr));
  return {};
}

}  // namespace shell::win32
