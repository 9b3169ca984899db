// The page-command bridge on WebKitGTK. The page-facing object lives in the
// page's world; it talks by DOM events to a script in the shell's own world,
// which alone reaches the message handler. Both are injected into the top
// frame only, so frames have no bridge. The caller's address is the view's,
// as the engine reports it.
#include <memory>

#include "../common/opener.hpp"
#include "backend.hpp"
#include "bridge_page_js.hpp"
#include "bridge_world_js.hpp"

namespace shell::gtk {
namespace {

constexpr const char* bridge_world = "lumora-shell";
constexpr const char* bridge_handler = "lumora";

std::string world_script() {
  std::string text = with_bridge_limits(bridge_world_js);
  const std::string mark = "__OPENER_SCHEMES__";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), opener_schemes_script());
  return text;
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  auto script = UserScriptRef::adopt(
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto& w = *static_cast<WindowGtk*>(data);
  auto reply = ReplyRef::share(raw_reply);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply.get(), "malformed bridge message");
    return TRUE;
  }
  GText text(jsc_value_to_string(value));
  const char* uri = w.view() ? webkit_web_view_get_uri(w.view()) : nullptr;
  auto js = Ref<JSCContext>::share(jsc_value_get_context(value));
  // A reply is answered once: a refused call may have had its answer already.
  auto answered = std::make_shared<bool>(false);
  auto received = w.page_bridge().receive(
      w.app(), w.app().bridge(), w.label(), MessageSource{uri ? uri : "", true}, text.get(),
      [reply, js, answered](std::string answer) {
        *answered = true;
        auto result = Ref<JSCValue>::adopt(jsc_value_new_string(js.get(), answer.c_str()));
        webkit_script_message_reply_return_value(reply.get(), result.get());
      });
  if (!received && !*answered)
    webkit_script_message_reply_return_error_message(reply.get(), received.error().message.c_str());
  return TRUE;
}

}  // namespace

Result<Ref<WebKitUserContentManager>> make_content_manager(WindowGtk& window) {
  auto manager = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_script(manager.get(), with_bridge_limits(bridge_page_js), nullptr);
  add_script(manager.get(), world_script(), bridge_world);
  if (!window.options().init_script.empty()) add_script(manager.get(), window.options().init_script, nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), bridge_handler,
                                                                                 bridge_world))
    return fail("the page bridge could not be registered");
  g_signal_connect(manager.get(), (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                   G_CALLBACK(&on_message), &window);
  return manager;
}

}  // namespace shell::gtk
