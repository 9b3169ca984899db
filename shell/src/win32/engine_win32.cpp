// The one WebView2 environment of the program: WebView2Loader.dll loaded at
// run time from beside the program, the profile folder, browser arguments.
#include <cstring>

#include "../common/profile.hpp"
#include "backend.hpp"
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

// What the environment is made with; the engine reads it through the interface.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return set(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return set(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return copy(target_, value); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return set(target_, value); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  static HRESULT copy(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
  }
  static HRESULT set(std::wstring& slot, LPCWSTR value) {
    slot = value ? value : L"";
    return S_OK;
  }

  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_ = LUMORA_WEBVIEW2_TARGET_VERSION;
};

// The loader beside the program: never one found elsewhere on the search path.
std::wstring loader_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"WebView2Loader.dll";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"WebView2Loader.dll";
}

// "WebView creation fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if a
// running instance using the same user data folder exists, and the
// Environment objects have different EnvironmentOptions"
// (ICoreWebView2Environment::CreateCoreWebView2Controller). Right after an
// update the old copy's browser process, started with the old arguments, may
// still be ending: asked again a few times, the engine's retry delay apart.
constexpr int busy_retry_limit = 3;
constexpr HRESULT busy = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Asks the loader for an environment. The answer (or a later retry's) reaches
// `done` on the loop; a call the loader refuses at once is returned, except
// while retrying, when it ends the attempts as a failed answer would.
HRESULT make_environment(AppWin32& app, Engine& engine, std::function<void()> done) {
  auto answered = [&app, &engine, done](HRESULT hr, ICoreWebView2Environment* environment) {
    if (SUCCEEDED(hr) && environment) {
      engine.environment = Com<ICoreWebView2Environment>::share(environment);
      engine.error.clear();
      return done();
    }
    if (hr == busy && engine.busy_retries < busy_retry_limit) {
      ++engine.busy_retries;
      return app.later(static_cast<unsigned>(app.plan().engine.retry_delay.count()), [&app, &engine, done] {
        if (const HRESULT again = make_environment(app, engine, done); FAILED(again)) {
          engine.error = "the WebView2 runtime could not start: " + hresult_text(again);
          done();
        }
      });
    }
    engine.error = "the WebView2 runtime could not start: " + hresult_text(FAILED(hr) ? hr : E_POINTER);
    done();
  };
  auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
      [answered](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
        answered(hr, environment);
        return S_OK;
      });
  const HRESULT hr = engine.create(nullptr, engine.user_data.c_str(), engine.options.get(), completed.get());
  if (hr == busy) {
    // Refused at once for the same reason: waited for as a late answer would be.
    answered(hr, nullptr);
    return S_OK;
  }
  return hr;
}

}  // namespace

Status start_engine(AppWin32& app, Engine& engine, std::function<void()> done) {
  const ShellSpec& plan = app.plan();
  ProfileFolders folders{plan.engine.profile_data_dir, plan.engine.profile_cache_dir};
  if (folders.data.empty()) folders.data = profile_folders(plan.identity.identifier).data;
  engine.persistent = !folders.data.empty() && prepare_private_folder(folders.data);
  // WebView2 has no profile that lives in memory only; without a folder of its
  // own it keeps one in the temporary folder for this run. One fixed folder,
  // emptied at each start whether this run needs it or not: the runtime never
  // removes a user data folder, and the last run's engine has ended by now
  // (one copy runs at a time), so nothing of it piles up there. Its name is
  // predictable: a link planted in it, or in its place, is removed, never
  // followed.
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::wstring user_data;
  if (n > 0 && n <= MAX_PATH) {
    const std::wstring fallback = std::wstring(temp, n) + widen(plan.identity.identifier) + L"-fallback";
    if (engine.persistent) remove_without_following(fallback);
    else user_data = fresh_temporary_folder(fallback);
  }
  if (engine.persistent) user_data = widen(folders.data);
  else if (user_data.empty()) return fail("no folder could be made for the profile, not even a temporary one");

  // By its full name, and what it loads itself from the program's folder or
  // System32 only.
  engine.loader.reset(LoadLibraryExW(loader_path().c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!engine.loader) return fail("WebView2Loader.dll is missing beside the program");
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(engine.loader.get(), "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

  // A webview starts white until its controller is given its colour: the
  // variable makes every one start transparent over its window, which is
  // already painted in the page's colour. A value the user set stays.
  if (GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr, 0) == 0)
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"0");
  engine.options = Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(widen(browser_arguments(plan.engine))));
  engine.create = create;
  engine.user_data = user_data;
  engine.busy_retries = 0;
  const HRESULT hr = make_environment(app, engine, std::move(done));
  if (FAILED(hr)) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      return fail("the Microsoft Edge WebView2 runtime is not installed");
    return fail("the WebView2 runtime could not start: " + hresult_text(hr));
  }
  return {};
}

void renew_engine(AppWin32& app, Engine& engine, std::function<void()> done) {
  if (!engine.create) return done();
  engine.busy_retries = 0;
  if (const HRESULT hr = make_environment(app, engine, done); FAILED(hr)) {
    engine.error = "the WebView2 runtime could not start: " + hresult_text(hr);
    done();
  }
}

}  // namespace shell::win32
