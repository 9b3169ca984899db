// The seam's contract on the GTK backend, under a private X display; each case
// runs in a process of its own (see CMakeLists.txt).
#include <dlfcn.h>

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <utility>

#include "seam_contract.hpp"

std::vector<shell::BuiltinPage> seam_pages();

namespace {

// Every script the backend hands WebKit, and the view it was for.
std::mutex scripts_mutex;
std::vector<std::pair<WebKitWebView*, std::string>> scripts_asked;

}  // namespace

// Stands in for WebKit's own (the backend is linked into this program), notes
// the script and passes it on to WebKit.
extern "C" void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length,
                                                    const char* world_name, const char* source_uri,
                                                    GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer user_data) {
  {
    std::lock_guard lock(scripts_mutex);
    scripts_asked.emplace_back(view, length < 0 ? std::string(script) : std::string(script, static_cast<size_t>(length)));
  }
  using Evaluate = void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                            GAsyncReadyCallback, gpointer);
  static const auto webkit = reinterpret_cast<Evaluate>(dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript"));
  if (webkit) webkit(view, script, length, world_name, source_uri, cancellable, callback, user_data);
}

namespace seam {

struct GtkDriver {
  static shell::ShellSpec plan() {
    auto plan = base_plan();
    plan.pages = seam_pages();
    return plan;
  }

  static shell::Result<int> run(shell::ShellSpec plan) {
    {
      std::lock_guard lock(scripts_mutex);
      scripts_asked.clear();
    }
    char arg0[] = "seam_gtk_test";
    char* argv[] = {arg0, nullptr};
    return shell::run(std::move(plan), 1, argv);
  }

  static std::vector<std::string> scripts(shell::App& app, const std::string& label) {
    auto w = app.window(label);
    if (!w) return {};
    // The view exists from the window's creation here, so the step runs at once.
    auto view = std::make_shared<WebKitWebView*>(nullptr);
    (void)w->with_webview([view](shell::NativeWebview n) { *view = n.view; });
    std::vector<std::string> out;
    std::lock_guard lock(scripts_mutex);
    for (auto& [v, s] : scripts_asked)
      if (*view && v == *view) out.push_back(s);
    return out;
  }

  static bool webview_given(const shell::NativeWebview& n) { return n.view != nullptr && WEBKIT_IS_WEB_VIEW(n.view); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, SeamContract, ::testing::Types<GtkDriver>);

}  // namespace seam
