// The seam's contract on the Win32 backend, under wine against the WebView2
// double (tests/backend/win32/webview2_double), which makes each webview
// asynchronously as WebView2 does; each case runs in a process of its own
// (see CMakeLists.txt).
#include <windows.h>
// after windows.h
#include <WebView2.h>

#include <memory>

#include "lumora_double.h"
#include "seam_contract.hpp"

std::vector<shell::BuiltinPage> seam_pages();

namespace {

std::vector<std::string> double_log() {
  std::vector<std::string> out;
  for (int i = 0, n = lumora_double_log_count(); i < n; ++i) {
    std::string s(lumora_double_log_entry(i, nullptr, 0) + 1, '\0');
    lumora_double_log_entry(i, s.data(), s.size());
    s.pop_back();
    out.push_back(s);
  }
  return out;
}

}  // namespace

namespace seam {

struct Win32Driver {
  static shell::ShellSpec plan() {
    auto plan = base_plan();
    plan.pages = seam_pages();
    return plan;
  }

  static shell::Result<int> run(shell::ShellSpec plan) {
    lumora_double_reset();
    char arg0[] = "seam_win32_test";
    char* argv[] = {arg0, nullptr};
    return shell::run(std::move(plan), 1, argv);
  }

  // The double logs "execute wvN <script>"; the window's webview is the one
  // made for its HWND.
  static std::vector<std::string> scripts(shell::App& app, const std::string& label) {
    auto w = app.window(label);
    if (!w) return {};
    // Before the webview is ready the step waits: nothing has run yet then.
    auto parent = std::make_shared<HWND>(nullptr);
    (void)w->with_webview([parent](shell::NativeWebview n) {
      if (n.controller) n.controller->get_ParentWindow(parent.get());
    });
    if (!*parent) return {};
    int webview = -1;
    for (int i = 0, n = lumora_double_webview_count(); i < n; ++i)
      if (lumora_double_parent_window(i) == *parent) webview = i;
    if (webview < 0) return {};
    const std::string prefix = "execute wv" + std::to_string(webview) + " ";
    std::vector<std::string> out;
    for (auto& e : double_log())
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    return out;
  }

  static bool webview_given(const shell::NativeWebview& n) { return n.controller != nullptr; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, SeamContract, ::testing::Types<Win32Driver>);

}  // namespace seam
