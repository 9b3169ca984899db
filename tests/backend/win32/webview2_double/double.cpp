// A test double of the WebView2 engine behind the loader's entry points: the
// interfaces Lumora's Win32 backend uses, answered in memory on the thread
// that made the environment, recording what the backend asks and raising
// engine events when a test says so (lumora_double.h). Every other method
// answers E_NOTIMPL (the generated Stub_ classes).
#define LUMORA_DOUBLE_BUILD
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumora_double.h"
#include "shell/win32/com.hpp"
#include "webview2_stubs.hpp"

namespace lumora_double {
namespace {

// ---- text ----------------------------------------------------------------
std::string narrow(const wchar_t* w) {
  // Null and empty input both give an empty string, so callers can pass optional parameters
  // straight through, as the environment entry point does with its two folders.
  if (!w || !*w) return {};
  // A source length of -1 makes the count include the terminator: "abc" gives n = 4 and a string
  // of 3. The second call writes all 4 bytes, the last one landing on the string's own terminator.
  // A failed conversion gives n = 0 and so an empty result.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
// The mirror of narrow, with the same rule for null, empty and failed input. The count is in
// UTF-16 units: a character that takes 4 bytes in UTF-8 becomes a surrogate pair, so n is 3 with
// the terminator and the string's length is 2.
std::wstring widen(const char* s) {
  if (!s || !*s) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}
// Strings handed out by the engine are the caller's to CoTaskMemFree.
HRESULT give(const std::wstring& s, LPWSTR* out) {
  // Each getter that returns text ends here, so the null check on `out` covers them all.
  if (!out) return E_POINTER;
  // The size is in bytes and has room for the terminator: "abc" takes (3 + 1) * 2 = 8. An empty
  // string still gets its own allocation, so on success the caller receives a pointer to free and
  // not null.
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  *out = p;
  return S_OK;
}
// Turns a message into a JSON string literal, for get_WebMessageAsJson when the page posted a
// string. The text a"b becomes "a\"b" with its outer quotes. Characters from 0x20 up, other than
// the quote and the backslash, pass through as they are.
std::wstring json_quote(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default:
        if (c < 0x20) {
          wchar_t buf[8];
          swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + L"\"";
}
// Returns the full length even when the copy was cut, so a caller can measure with a null buffer
// and then come back with length + 1 bytes. With capacity 4, "hello" is written as "hel" plus the
// terminator and 5 is returned. A capacity of 0 writes nothing.
size_t copy_out(const std::string& s, char* out, size_t capacity) {
  if (out && capacity) {
    size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
  }
  return s.size();
}
// The engine's filter patterns: '*' matches any run of characters.
bool wildcard_match(const wchar_t* pattern, const wchar_t* text) {
  // The pattern has to cover the whole text, not just a prefix of it: when the pattern runs out,
  // the text must have run out too.
  if (!*pattern) return !*text;
  if (*pattern == L'*') return wildcard_match(pattern + 1, text) || (*text && wildcard_match(pattern, text + 1));
  return *text && (towlower(*pattern) == towlower(*text)) && wildcard_match(pattern + 1, text + 1);
}

// ---- the log ---------------------------------------------------------------
std::mutex g_log_mutex;
// Guarded by g_log_mutex, since the test can read it from its own thread while the UI thread
// writes. Entries are only appended until lumora_double_reset clears them, so an index stays good
// between resets.
std::vector<std::string> g_log;
// Takes the lock itself, and std::mutex is not recursive, so it must not be called with
// g_log_mutex held.
void record(std::string entry) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::move(entry));
}

// ---- COM plumbing --------------------------------------------------------
template <class T>
struct Ptr {  // owning COM pointer
  T* p = nullptr;
  Ptr() = default;
  // A borrowed pointer gets a reference of its own here. Pass add_ref = false only for a reference
  // the caller already owns, as make does; otherwise the object would be left with one reference
  // too many and would not be destroyed.
  explicit Ptr(T* raw, bool add_ref = true) : p(raw) { if (p && add_ref) p->AddRef(); }
  Ptr(const Ptr& o) : p(o.p) { if (p) p->AddRef(); }
  // The parameter is a copy that already holds its reference. After the swap it carries the old
  // pointer and releases it on return, so assigning a pointer to itself never drops the last
  // reference midway.
  Ptr& operator=(Ptr o) { std::swap(p, o.p); return *this; }
  ~Ptr() { if (p) p->Release(); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// IUnknown over one generated stub (which answers its chain of interfaces);
// the object starts with one reference.
template <class Stub>
using Com = shell::win32::ComObject<Stub>;
// Adopts the one reference a new object starts with, so the object dies with the last Ptr unless
// someone else has added a reference.
template <class T, class... A>
Ptr<T> make(A&&... a) {
  return Ptr<T>(new T(std::forward<A>(a)...), false);
}

// Handlers of one event, by token.
template <class H>
class Event {
 public:
  // Tokens count up from 1 and are not reused within an event, so a zeroed token matches no
  // handler. The list takes its own reference, and the caller may release the handler after adding
  // it.
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    token->value = ++next_;
    list_.emplace_back(token->value, Ptr<H>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // erase makes the iterator invalid, so the loop has to return right after it. Tokens are
    // unique, so there is no second match to look for.
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->first == token.value) {
        list_.erase(it);
        return S_OK;
      }
    return S_OK;  // the engine ignores unknown tokens
  }
  // Invokes every handler; a copy, since a handler may remove itself.
  template <class S, class A>
  int raise(S* sender, A* args) {
    // The copied Ptrs hold references, so a handler removed during the round stays alive until the
    // round ends, and is still invoked in it. One added during the round waits for the next raise.
    // The count returned is that of the copy.
    auto copy = list_;
    for (auto& h : copy) h.second->Invoke(sender, args);
    return static_cast<int>(copy.size());
  }
  size_t size() const { return list_.size(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, Ptr<H>>> list_;
};

// ---- the UI thread -------------------------------------------------------
// Calls the backend's handlers on the thread that made the environment, as
// the engine does: later (posted) for completions, at once for a test's event.
constexpr UINT kPosted = WM_APP + 1;
constexpr UINT kSent = WM_APP + 2;
HWND g_window = nullptr;
DWORD g_ui_thread = 0;
// What runs at each tick of a timer of g_window, by its id. UI thread.
std::map<UINT_PTR, std::function<void()>> g_timers;

// One-shot timers take ids from here, far below the hang timers' ids.
UINT_PTR g_last_timer = 0;

void stop_timer(UINT_PTR id) {
  if (g_window) KillTimer(g_window, id);
  g_timers.erase(id);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    auto it = g_timers.find(wp);
    if (it == g_timers.end()) return 0;
    auto tick = it->second;  // the tick may stop its own timer
    tick();
    return 0;
  }
  if (msg == kPosted) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  if (msg == kSent) {
    (*reinterpret_cast<std::function<void()>*>(lp))();
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool ensure_ui_window() {
  // A window gets its messages on the thread that made it and goes away when that thread ends. It
  // is therefore reused only by the same thread and while it still exists; a call from another
  // thread makes a new window, and that thread becomes the UI thread.
  if (g_window && g_ui_thread == GetCurrentThreadId() && IsWindow(g_window)) return true;
  static const wchar_t* kClass = L"LumoraWebView2Double";
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);  // fails harmlessly when already registered
  // A message-only window: it is not shown or enumerated and serves purely as an address for post
  // and on_ui.
  g_window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  g_ui_thread = GetCurrentThreadId();
  return g_window != nullptr;
}

// The function is moved to the heap because it runs after this call has returned. window_proc
// frees it on delivery; if there is no window or posting fails, it is freed here and does not run.
// Posted functions run in the order they were posted.
void post(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  if (!g_window || !PostMessageW(g_window, kPosted, 0, reinterpret_cast<LPARAM>(p))) delete p;
}

// Runs `fn` on the UI thread after `ms` milliseconds, whatever else the
// thread does meanwhile. UI thread.
void later(unsigned ms, std::function<void()> fn) {
  if (!g_window) return;
  const UINT_PTR id = ++g_last_timer;
  g_timers[id] = [id, fn = std::move(fn)] {
    stop_timer(id);
    fn();
  };
  if (!SetTimer(g_window, id, ms, nullptr)) g_timers.erase(id);
}

// Runs `fn` on the UI thread and waits. False when it could not run there.
bool on_ui(const std::function<void()>& fn) {
  if (!g_window) return false;
  // On the UI thread the call is made directly, so a test that drives the double from there does
  // not depend on its own message loop.
  if (GetCurrentThreadId() == g_ui_thread) {
    fn();
    return true;
  }
  // From another thread the wait is at most 10000 ms and needs the UI thread to handle messages
  // meanwhile. `result` starts at 0, so only window_proc's answer of 1 counts as having run.
  DWORD_PTR result = 0;
  auto* p = const_cast<std::function<void()>*>(&fn);
  return SendMessageTimeoutW(g_window, kSent, 0, reinterpret_cast<LPARAM>(p), SMTO_NORMAL, 10000, &result) &&
         result == 1;
}

// ---- small objects ---------------------------------------------------------
class Deferral : public Com<Stub_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::string what) : what_(std::move(what)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    // A deferral completes once. A second call is refused before it is logged, so the log holds
    // one deferral-complete entry for each deferral.
    if (done_) return E_UNEXPECTED;
    done_ = true;
    record("deferral-complete " + what_);
    return S_OK;
  }
  bool done() const { return done_; }

 private:
  std::string what_;
  bool done_ = false;
};

class ResponseHeaders : public Com<Stub_ICoreWebView2HttpResponseHeaders> {
 public:
  // Keeps the order and any duplicates. It is public because CreateWebResourceResponse fills it
  // directly and lumora_double_request_resource walks it to report the headers.
  std::vector<std::pair<std::wstring, std::wstring>> list;
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    list.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (!name || !contains) return E_POINTER;
    *contains = FALSE;
    for (auto& h : list)
      if (_wcsicmp(h.first.c_str(), name) == 0) *contains = TRUE;
    return S_OK;
  }
  // Names are compared without regard to case and the first match wins, so with two headers of one
  // name the later is seen only by walking the list. When nothing matches, `value` is left
  // untouched.
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (!name) return E_POINTER;
    for (auto& h : list)
      if (_wcsicmp(h.first.c_str(), name) == 0) return give(h.second, value);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
};

class Response : public Com<Stub_ICoreWebView2WebResourceResponse> {
 public:
  // The content stream may be null, which read_all later reports as an empty body. A stream that
  // is given gets a reference here, so the backend may release its own.
  Response(IStream* content, int status, std::wstring reason) : content_(content), status_(status), reason_(std::move(reason)) {}
  Ptr<ResponseHeaders> headers = make<ResponseHeaders>();
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    if (!out) return E_POINTER;
    *out = content_.p;
    // A response without a body answers S_OK with null. A stream handed out carries a reference
    // that the caller has to release.
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ptr<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    if (!out) return E_POINTER;
    headers->AddRef();
    *out = headers.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    if (!out) return E_POINTER;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return give(reason_, out); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason ? reason : L"";
    return S_OK;
  }
  IStream* content() const { return content_.p; }

 private:
  Ptr<IStream> content_;
  int status_;
  std::wstring reason_;
};

// The requests here carry no headers: each lookup answers ERROR_NOT_FOUND, and Contains answers
// FALSE with success.
class RequestHeaders : public Com<Stub_ICoreWebView2HttpRequestHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) override { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL* contains) override {
    if (!contains) return E_POINTER;
    *contains = FALSE;
    return S_OK;
  }
};

class Request : public Com<Stub_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method) : uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give(method_, out); }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
  // Each call makes a new object, whose starting reference goes to the caller. That is why there
  // is no AddRef here, unlike the getters that hand out a stored object.
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    if (!out) return E_POINTER;
    *out = new RequestHeaders();
    return S_OK;
  }

 private:
  std::wstring uri_, method_;
};

// What a handler for WebResourceRequested sees of one request, and where its answer is left. The
// answer can come during the event or later under a deferral; the test side reads it through
// pending() and response().
class ResourceArgs : public Com<Stub_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(make<Request>(std::move(uri), L"GET")), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    if (!out) return E_POINTER;
    request_->AddRef();
    *out = request_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = response_.p;
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ptr<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    if (!out) return E_POINTER;
    // Made on first use and then shared: a handler that asks twice gets the same deferral, and one
    // Complete ends the wait.
    if (!deferral_) deferral_ = make<Deferral>("resource");
    deferral_->AddRef();
    *out = deferral_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    if (!out) return E_POINTER;
    *out = context_;
    return S_OK;
  }
  // Without a deferral this is false as soon as the handlers have returned, so whatever response
  // is set by then is final.
  bool pending() const { return deferral_ && !deferral_->done(); }
  ICoreWebView2WebResourceResponse* response() const { return response_.p; }

 private:
  Ptr<Request> request_;
  Ptr<ICoreWebView2WebResourceResponse> response_;
  Ptr<Deferral> deferral_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// One object goes to each handler of a navigation in turn, so a later handler can see and overrule
// an earlier put_Cancel. The caller reads `cancel` once they have all returned.
class NavigationArgs : public Com<Stub_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool user, bool redirect, UINT64 id)
      : uri_(std::move(uri)), user_(user), redirect_(redirect), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return flag(user_, out); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return flag(redirect_, out); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return flag(cancel, out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (!out) return E_POINTER;
    *out = id_;
    return S_OK;
  }
  // Writes a C++ bool as a Win32 BOOL behind the null check. It is static because the other
  // argument classes, the frame and the controller use it too.
  static HRESULT flag(bool v, BOOL* out) {
    if (!out) return E_POINTER;
    *out = v ? TRUE : FALSE;
    return S_OK;
  }
  bool cancel = false;

 private:
  std::wstring uri_;
  bool user_, redirect_;
  UINT64 id_;
};

class NewWindowArgs : public Com<Stub_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
    // Only the fact that a webview was offered is kept. No reference is taken, so this does not
    // change what lumora_double_held_outside counts.
    new_window = w != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return NavigationArgs::flag(handled, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return NavigationArgs::flag(user_, out); }
  bool handled = false, new_window = false;

 private:
  std::wstring uri_;
  bool user_;
};

class MessageArgs : public Com<Stub_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring message, bool as_string)
      : source_(std::move(source)), message_(std::move(message)), as_string_(as_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    // message_ holds plain text when as_string_ is set and ready-made JSON otherwise, so only text
    // needs quoting. The text hi comes out as "hi" with quotes, while {"a":1} comes out unchanged.
    return give(as_string_ ? json_quote(message_) : message_, out);
  }
  // "If the message posted from the WebView content to the host is a string
  // type, this method returns the value of that string." "The caller must
  // free the returned string with CoTaskMemFree." The reference gives no way
  // to learn the size before the whole string is handed over: the backend
  // measures the copy it is given, before narrowing it.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    // A message posted as an object has no string form. The error and the null tell the backend to
    // use get_WebMessageAsJson instead.
    if (!as_string_) {
      if (out) *out = nullptr;
      return E_INVALIDARG;
    }
    return give(message_, out);
  }

 private:
  std::wstring source_, message_;
  bool as_string_;
};

class ContentLoadingArgs : public Com<Stub_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return NavigationArgs::flag(false, out); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (!out) return E_POINTER;
    *out = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
};

class CompletedArgs : public Com<Stub_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) : id_(id), status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    // Success is worked out from the status, so the two getters cannot disagree.
    return NavigationArgs::flag(status_ == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, out);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    if (!out) return E_POINTER;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (!out) return E_POINTER;
    *out = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;  // UNKNOWN: the load completed
};

class SourceArgs : public Com<Stub_ICoreWebView2SourceChangedEventArgs> {
 public:
  // Answers TRUE because the event is raised only from WebView::navigate, after a new document has
  // replaced the old one.
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override { return NavigationArgs::flag(true, out); }
};

class ProcessFailedArgs : public Com<Stub_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    if (!out) return E_POINTER;
    *out = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class Frame : public Com<Stub_ICoreWebView2Frame2> {
 public:
  explicit Frame(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override { return give(name_, out); }
  HRESULT STDMETHODCALLTYPE add_NameChanged(ICoreWebView2FrameNameChangedEventHandler* h,
                                            EventRegistrationToken* t) override { return name_changed_.add(h, t); }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken t) override { return name_changed_.remove(t); }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) override { return destroyed_.add(h, t); }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) override { return destroyed_.remove(t); }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* out) override { return NavigationArgs::flag(false, out); }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override { return navigation.add(h, t); }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override { return navigation.remove(t); }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override { return messages.add(h, t); }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override { return messages.remove(t); }

  // These two are public because the test's side raises them: navigation from
  // WebView::frame_navigate, messages from lumora_double_web_message.
  Event<ICoreWebView2FrameNavigationStartingEventHandler> navigation;
  Event<ICoreWebView2FrameWebMessageReceivedEventHandler> messages;

 private:
  std::wstring name_;
  Event<ICoreWebView2FrameNameChangedEventHandler> name_changed_;
  Event<ICoreWebView2FrameDestroyedEventHandler> destroyed_;
};

class FrameCreatedArgs : public Com<Stub_ICoreWebView2FrameCreatedEventArgs> {
 public:
  explicit FrameCreatedArgs(Frame* frame) : frame_(frame) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) override {
    if (!out) return E_POINTER;
    // The frame is also held by the webview's list. The reference added here is the caller's and
    // keeps the frame alive even after a navigation empties that list.
    frame_->AddRef();
    *out = frame_.p;
    return S_OK;
  }

 private:
  Ptr<Frame> frame_;
};

// ---- settings ----------------------------------------------------------------
// The newest settings interface the runtime of the next webviews has.
std::atomic<int> g_settings_newest{9};

class Settings : public Com<Stub_ICoreWebView2Settings9> {
 public:
  Settings(std::string tag, int newest) : tag_(std::move(tag)), newest_(newest) {}
  // Each later ICoreWebView2SettingsN came with a later runtime (the
  // reference's "Applies to ... Introduced"; ICoreWebView2Settings9 with
  // 1.0.2420.47): an older one answers E_NOINTERFACE for it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    static const IID* const later[] = {&IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                                       &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5,
                                       &IID_ICoreWebView2Settings6, &IID_ICoreWebView2Settings7,
                                       &IID_ICoreWebView2Settings8, &IID_ICoreWebView2Settings9};
    for (int level = newest_ + 1; level <= 9; ++level)
      if (level >= 2 && riid == *later[level - 2]) {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
      }
    return Com<Stub_ICoreWebView2Settings9>::QueryInterface(riid, out);
  }
#define LUMORA_DOUBLE_BOOL(Name, initial)                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {           \
    if (!out) return E_POINTER;                                        \
    *out = value(#Name, initial) ? TRUE : FALSE;                       \
    return S_OK;                                                       \
  }                                                                    \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {              \
    values_[#Name] = v != FALSE;                                       \
    record("setting " + tag_ + " " #Name "=" + (v ? "1" : "0"));       \
    return S_OK;                                                       \
  }
  LUMORA_DOUBLE_BOOL(IsScriptEnabled, true)
  LUMORA_DOUBLE_BOOL(IsWebMessageEnabled, true)
  LUMORA_DOUBLE_BOOL(AreDefaultScriptDialogsEnabled, true)
  LUMORA_DOUBLE_BOOL(IsStatusBarEnabled, true)
  LUMORA_DOUBLE_BOOL(AreDevToolsEnabled, true)
  LUMORA_DOUBLE_BOOL(AreDefaultContextMenusEnabled, true)
  LUMORA_DOUBLE_BOOL(AreHostObjectsAllowed, true)
  LUMORA_DOUBLE_BOOL(IsZoomControlEnabled, true)
  LUMORA_DOUBLE_BOOL(IsBuiltInErrorPageEnabled, true)
  LUMORA_DOUBLE_BOOL(AreBrowserAcceleratorKeysEnabled, true)
  LUMORA_DOUBLE_BOOL(IsPasswordAutosaveEnabled, false)
  LUMORA_DOUBLE_BOOL(IsGeneralAutofillEnabled, true)
  LUMORA_DOUBLE_BOOL(IsReputationCheckingRequired, true)
  LUMORA_DOUBLE_BOOL(IsNonClientRegionSupportEnabled, false)
#undef LUMORA_DOUBLE_BOOL
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* out) override { return give(user_agent_, out); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override {
    user_agent_ = v ? v : L"";
    record("setting " + tag_ + " UserAgent=" + narrow(user_agent_.c_str()));
    return S_OK;
  }

 private:
  bool value(const char* name, bool initial) const {
    auto it = values_.find(name);
    return it == values_.end() ? initial : it->second;
  }
  std::string tag_;
  int newest_;
  std::map<std::string, bool> values_;
  std::wstring user_agent_ = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) WebView2Double";
};

// ---- the webview -------------------------------------------------------------
class WebView : public Com<Stub_ICoreWebView2_19> {
 public:
  explicit WebView(int index) : index_(index), tag_("wv" + std::to_string(index)), settings_(make<Settings>(tag_, g_settings_newest)) {}

  const std::string& tag() const { return tag_; }

  // "The WebView2 must be created on a UI thread that uses a message pump.
  // All callbacks occur on that thread, and requests into the WebView2 must
  // be done on that thread. It isn't safe to use the WebView2 from another
  // thread." (Threading model for WebView2 apps). A reference taken or
  // dropped elsewhere is recorded: the last one would destroy it there.
  ULONG STDMETHODCALLTYPE AddRef() override {
    off_thread("AddRef");
    return Com<Stub_ICoreWebView2_19>::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    off_thread("Release");
    // The qualified call reaches the counting in the base class; an unqualified one would come
    // back to this override.
    return Com<Stub_ICoreWebView2_19>::Release();
  }
  void off_thread(const char* what) const {
    if (g_ui_thread && GetCurrentThreadId() != g_ui_thread) record("wrong-thread " + tag_ + " " + what);
  }
  // References held by others than the engine (its list and the controller). UI thread.
  int held_outside() {
    // Goes past the override, so counting is not logged. AddRef returns the total including this
    // temporary reference: with one reference held by the backend it returns 4, and 4 - 1 - 2 = 1.
    // A queued function that captured the webview counts as an outside holder until it has run.
    const ULONG refs = Com<Stub_ICoreWebView2_19>::AddRef();
    Com<Stub_ICoreWebView2_19>::Release();
    return static_cast<int>(refs) - 1 - 2;
  }

  std::wstring source = L"about:blank";
  // The position in this list is the frame number the test uses. A navigation that loads empties
  // the list, so numbers from before it no longer apply.
  std::vector<Ptr<Frame>> frames;
  // The browser process behind it ended: the engine closed it, and every
  // further call fails (recorded, so a test sees a backend still using it).
  bool dead = false;
  HRESULT refuse(const char* what) const {
    record("dead-call " + tag_ + " " + what);
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
#define LUMORA_DOUBLE_LIVE(what) \
  if (dead) return refuse(what)

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    LUMORA_DOUBLE_LIVE("get_Settings");
    if (!out) return E_POINTER;
    settings_->AddRef();
    *out = settings_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    LUMORA_DOUBLE_LIVE("get_Source");
    return give(source, out);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    LUMORA_DOUBLE_LIVE("Navigate");
    if (!uri) return E_INVALIDARG;
    std::wstring u = uri;
    record("navigate " + tag_ + " " + narrow(uri));
    Ptr<WebView> self(this);
    post([self, u] {
      if (!self->dead) self->navigate(u, false, false);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    LUMORA_DOUBLE_LIVE("NavigateToString");
    record("navigate-to-string " + tag_ + " " + narrow(html));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR js, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    LUMORA_DOUBLE_LIVE("AddScriptToExecuteOnDocumentCreated");
    if (!js) return E_INVALIDARG;
    std::wstring id = L"script-" + std::to_wstring(++scripts_);
    record("add-script " + tag_ + " " + narrow(js));
    // "This method runs asynchronously, and you must wait for the completion
    // handler to finish before the injected script is ready to run"
    // (ICoreWebView2::AddScriptToExecuteOnDocumentCreated). The engine takes
    // it to the page's processes on its own time: a navigation asked before
    // the completion, at once or after any number of turns of the backend's
    // own loop, starts before the script is in place.
    Ptr<WebView> self(this);
    Ptr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
    later(script_delay_ms, [self, h, id] {
      if (self->dead) return;
      ++self->scripts_in_place_;
      if (h) h->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    LUMORA_DOUBLE_LIVE("RemoveScriptToExecuteOnDocumentCreated");
    record("remove-script " + tag_ + " " + narrow(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    LUMORA_DOUBLE_LIVE("ExecuteScript");
    if (!js) return E_INVALIDARG;
    record("execute " + tag_ + " " + narrow(js));
    if (handler) {
      Ptr<ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
      post([h] { h->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    LUMORA_DOUBLE_LIVE("PostWebMessageAsJson");
    if (!json) return E_INVALIDARG;
    record("post-json " + tag_ + " " + narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    LUMORA_DOUBLE_LIVE("PostWebMessageAsString");
    if (!text) return E_INVALIDARG;
    record("post-string " + tag_ + " " + narrow(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    LUMORA_DOUBLE_LIVE("AddWebResourceRequestedFilter");
    if (!uri) return E_INVALIDARG;
    filters_.emplace_back(uri, context);
    record("filter " + tag_ + " " + narrow(uri) + " " + std::to_string(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    LUMORA_DOUBLE_LIVE("RemoveWebResourceRequestedFilter");
    for (auto it = filters_.begin(); it != filters_.end(); ++it)
      if (uri && it->first == uri && it->second == context) {
        filters_.erase(it);
        record("remove-filter " + tag_ + " " + narrow(uri));
        return S_OK;
      }
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* out) override {
    LUMORA_DOUBLE_LIVE("get_MemoryUsageTargetLevel");
    if (!out) return E_POINTER;
    *out = memory_level_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
    LUMORA_DOUBLE_LIVE("put_MemoryUsageTargetLevel");
    memory_level_ = level;
    record("memory-level " + tag_ + " " + std::to_string(level));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    LUMORA_DOUBLE_LIVE("Reload");
    record("reload " + tag_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    LUMORA_DOUBLE_LIVE("Stop");
    record("stop " + tag_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
    LUMORA_DOUBLE_LIVE("get_DocumentTitle");
    return give(L"", out);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    LUMORA_DOUBLE_LIVE("get_BrowserProcessId");
    if (!out) return E_POINTER;
    *out = 4242;
    return S_OK;
  }

#define LUMORA_DOUBLE_EVENT(Name, Handler, member)                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    LUMORA_DOUBLE_LIVE("add_" #Name);                                                    \
    return member.add(h, t);                                                             \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override {           \
    LUMORA_DOUBLE_LIVE("remove_" #Name);                                                 \
    return member.remove(t);                                                             \
  }                                                                                      \
  Event<Handler> member;
  LUMORA_DOUBLE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting)
  LUMORA_DOUBLE_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting)
  LUMORA_DOUBLE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
  LUMORA_DOUBLE_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed)
  LUMORA_DOUBLE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed)
  LUMORA_DOUBLE_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, frame_navigation_completed)
  LUMORA_DOUBLE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested)
  LUMORA_DOUBLE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received)
  LUMORA_DOUBLE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested)
  LUMORA_DOUBLE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
  LUMORA_DOUBLE_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, title_changed)
  LUMORA_DOUBLE_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, close_requested)
  LUMORA_DOUBLE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created)
#undef LUMORA_DOUBLE_EVENT

  // A navigation of the top document, redirected to `redirect_to` when that
  // is not empty. 0: the new document loaded; 1: the backend cancelled the
  // navigation; 2: it cancelled the redirect.
  //
  // "NavigationStarting runs for redirects too" and a redirect keeps the
  // navigation's id; then "SourceChanged ... ContentLoading ... NavigationCompleted"
  // ("Navigation events for WebView2 apps"). "ContentLoading runs before any
  // content is loaded, including scripts added with
  // AddScriptToExecuteOnDocumentCreated", and the document it starts is
  // logged with how many of the added scripts were in place:
  //   "document wv0 https://x/ scripts=3/3"
  // "A cancelled navigation will fire a NavigationCompleted event with a
  // WebErrorStatus of COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED"
  // (ICoreWebView2NavigationStartingEventArgs::put_Cancel); it comes later,
  // as the engine's events do, and the page stays as it was.
  int navigate(const std::wstring& url, bool user, bool redirect, const std::wstring& redirect_to = {}) {
    // Counted before the handlers are asked, so a cancelled navigation uses up an id as well.
    UINT64 id = ++navigations_;
    // The comma first queues the completion for the cancelled navigation, then yields the result
    // code.
    if (starting(id, url, user, redirect)) return cancelled(id), 1;
    // With a redirect from A to B, the handlers are asked about A first and then, under the same
    // id and marked as redirected, about B. B is not asked about if A was cancelled.
    if (!redirect_to.empty() && starting(id, redirect_to, user, true)) return cancelled(id), 2;
    // The page's state changes only from here on, after both questions were allowed. That is what
    // leaves the source and the frames untouched when a navigation is cancelled.
    source = redirect_to.empty() ? url : redirect_to;
    frames.clear();  // a new document has no frames yet
    auto changed = make<SourceArgs>();
    source_changed.raise(this, changed.p);
    record("document " + tag_ + " " + narrow(source.c_str()) + " scripts=" + std::to_string(scripts_in_place_) + "/" +
           std::to_string(scripts_));
    auto loading = make<ContentLoadingArgs>(id);
    content_loading.raise(this, loading.p);
    auto done = make<CompletedArgs>(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    navigation_completed.raise(this, done.p);
    record("completed " + tag_ + " " + std::to_string(id) + " loaded");
    return 0;
  }

  // Returns true when the backend cancelled, so true means stop. The entry is logged after the
  // handlers have run because it includes their decision; anything they log themselves therefore
  // comes before it.
  bool starting(UINT64 id, const std::wstring& url, bool user, bool redirect) {
    auto args = make<NavigationArgs>(url, user, redirect, id);
    navigation_starting.raise(this, args.p);
    record("navigation " + tag_ + " " + narrow(url.c_str()) + " user=" + (user ? "1" : "0") +
           " redirect=" + (redirect ? "1" : "0") + (args->cancel ? " -> cancelled" : " -> allowed"));
    return args->cancel;
  }

  void cancelled(UINT64 id) {
    Ptr<WebView> self(this);
    post([self, id] {
      // A webview whose process ended while this was queued raises no completion and logs none.
      if (self->dead) return;
      auto done = make<CompletedArgs>(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
      self->navigation_completed.raise(self.p, done.p);
      record("completed " + self->tag_ + " " + std::to_string(id) + " cancelled");
    });
  }

  // Returns true when cancelled. One argument object passes through the webview's handlers and
  // then the frame's own, so either can cancel. With a frame number outside the list only the
  // webview's handlers are asked. The id comes from the same counter as the top document's
  // navigations.
  bool frame_navigate(int frame, const std::wstring& url, bool user) {
    auto args = make<NavigationArgs>(url, user, false, ++navigations_);
    frame_navigation_starting.raise(this, args.p);
    if (frame >= 0 && frame < static_cast<int>(frames.size())) frames[frame]->navigation.raise(frames[frame].p, args.p);
    record("frame-navigation " + tag_ + " " + narrow(url.c_str()) + (args->cancel ? " -> cancelled" : " -> allowed"));
    return args->cancel;
  }

  // One matching filter is enough, in both context and pattern. Without a match,
  // lumora_double_request_resource raises no event, so the backend sees only what it has asked
  // for.
  bool filtered(const std::wstring& url, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    for (auto& f : filters_)
      if ((f.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.second == context) &&
          wildcard_match(f.first.c_str(), url.c_str()))
        return true;
    return false;
  }

 private:
  int index_;
  std::string tag_;
  Ptr<Settings> settings_;
  static constexpr unsigned script_delay_ms = 60;
  int scripts_ = 0, scripts_in_place_ = 0;
  UINT64 navigations_ = 0;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_level_ = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
};

#undef LUMORA_DOUBLE_LIVE

class Controller : public Com<Stub_ICoreWebView2Controller2> {
// Refuses a call once the controller's webview is dead and logs it under the webview's tag. The
// plain getters for visibility, bounds, parent and colour do without it and answer from the
// remembered values.
#define CONTROLLER_LIVE(what) \
  if (webview_->dead) return webview_->refuse(what)

 public:
  // The engine hosts the page in a child window of the parent; the keyboard
  // focus moves there. This one has no size, so the parent's own painting
  // stays visible to the tests.
  Controller(Ptr<WebView> webview, HWND parent) : webview_(std::move(webview)), parent_(parent) {
    host_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  ~Controller() override {
    // Destroying the parent window destroys this child with it, so the handle may already be stale
    // when the controller goes.
    if (host_ && IsWindow(host_)) DestroyWindow(host_);
  }
  HWND parent() const { return parent_; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!out) return E_POINTER;
    CONTROLLER_LIVE("get_CoreWebView2");
    // A closed controller no longer hands out its webview, even though it keeps its own reference
    // to it. That reference stays among the two that held_outside subtracts.
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    webview_->AddRef();
    *out = webview_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override { return NavigationArgs::flag(visible_, out); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    CONTROLLER_LIVE("put_IsVisible");
    visible_ = v != FALSE;
    record("visible " + webview_->tag() + " " + (visible_ ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    if (!out) return E_POINTER;
    *out = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    CONTROLLER_LIVE("put_Bounds");
    bounds_ = r;
    // Logged as position and size, not as corners: a rectangle from 10,20 to 110,70 gives "10,20
    // 100x50".
    record("bounds " + webview_->tag() + " " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  // "Moves focus into WebView. WebView gets focus and focus is set to
  // correspondent element in the page hosted in the WebView"
  // (ICoreWebView2Controller::MoveFocus): the parent loses the keyboard focus.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    CONTROLLER_LIVE("MoveFocus");
    record("focus " + webview_->tag() + " " + std::to_string(reason));
    // SetFocus works for windows of the calling thread. The host window was created on the UI
    // thread, so this has to be called there. After Close there is no host and only the log entry
    // remains.
    if (host_) SetFocus(host_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    CONTROLLER_LIVE("NotifyParentWindowPositionChanged");
    return S_OK;
  }
  // Closing a controller the engine already closed is how the backend lets go of it.
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing again succeeds without a second entry. There is no check for a dead webview, so
    // closing after the process ended is not logged as a dead call.
    if (!closed_) record("close " + webview_->tag());
    closed_ = true;
    if (host_ && IsWindow(host_)) DestroyWindow(host_);
    // Cleared so that MoveFocus and the destructor do not use the destroyed window's handle.
    host_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    if (!out) return E_POINTER;
    *out = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    CONTROLLER_LIVE("put_ParentWindow");
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    if (!out) return E_POINTER;
    *out = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    CONTROLLER_LIVE("put_DefaultBackgroundColor");
    // "Semi-transparent colors are not currently supported ... Setting the
    // color's alpha to any value other than 0 or 255 returns E_INVALIDARG"
    // (ICoreWebView2Controller2::put_DefaultBackgroundColor).
    if (c.A != 0 && c.A != 255) {
      // A refused colour leaves the earlier one in place. An alpha of 128 is refused, while 0 and
      // 255 go through.
      record("background " + webview_->tag() + " refused alpha " + std::to_string(c.A));
      return E_INVALIDARG;
    }
    background_ = c;
    record("background " + webview_->tag() + " " + std::to_string(c.R) + "," + std::to_string(c.G) + "," +
           std::to_string(c.B) + "," + std::to_string(c.A));
    return S_OK;
  }

 private:
  Ptr<WebView> webview_;
  HWND parent_;
  HWND host_ = nullptr;
  bool visible_ = true, closed_ = false;
  RECT bounds_{};
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
#undef CONTROLLER_LIVE
};

// ---- the engine's state ------------------------------------------------------
struct Made {
  // These are the two references the engine holds for each webview, one here and one inside the
  // controller. WebView::held_outside subtracts exactly 2, so a further lasting reference would
  // need that number changed.
  Ptr<WebView> webview;
  Ptr<Controller> controller;
};
std::vector<Made> g_made;  // UI thread
std::atomic<long> g_environment_failure{S_OK};
std::atomic<long> g_controller_failure{S_OK};
// How many more creations fail; < 0: all of them.
std::atomic<int> g_environment_failures{-1};
std::atomic<int> g_controller_failures{-1};
// A browser process of an earlier run, started with these arguments, still
// holds the profile folder: it refuses this many more webviews. UI thread.
std::string g_ending_args;
int g_ending_refusals = 0;
// Whether the next creation fails with `failure`, counting it.
HRESULT take_failure(std::atomic<long>& failure, std::atomic<int>& left) {
  // Call it once for each creation, because it uses up one of the failures. With 2 left, the first
  // call returns the error and leaves 1; the second returns it, reaches 0 and resets the error to
  // S_OK; the third succeeds. A negative count returns the error without counting down.
  const HRESULT hr = failure;
  if (SUCCEEDED(hr)) return S_OK;
  if (left < 0) return hr;
  if (left == 0) return S_OK;
  // The error itself is cleared along with the last count, because the version query looks at the
  // error alone and would otherwise go on failing.
  if (--left == 0) failure = S_OK;
  return hr;
}

// Finds dead webviews too, for questions about what was left behind; an index out of range gives
// null. The pointer is borrowed from the list, so use it only on the UI thread and not after a
// reset.
WebView* made_at(int index) {
  return index >= 0 && index < static_cast<int>(g_made.size()) ? g_made[index].webview.p : nullptr;
}
// A webview whose page can still act: none once its browser process ended.
WebView* webview_at(int index) {
  WebView* w = made_at(index);
  return w && !w->dead ? w : nullptr;
}

class Environment : public Com<Stub_ICoreWebView2Environment> {
 public:
  explicit Environment(std::string args) : args_(std::move(args)) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    record("create-controller");
    Ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    HRESULT failure = take_failure(g_controller_failure, g_controller_failures);
    // "WebView creation fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if
    // a running instance using the same user data folder exists, and the
    // Environment objects have different EnvironmentOptions"
    // (ICoreWebView2Environment::CreateCoreWebView2Controller).
    if (SUCCEEDED(failure) && g_ending_refusals > 0 && args_ != g_ending_args) {
      --g_ending_refusals;
      failure = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    post([h, parent, failure] {
      if (FAILED(failure)) {
        record("controller-failed " + std::to_string(failure));
        h->Invoke(failure, nullptr);
        return;
      }
      auto webview = make<WebView>(static_cast<int>(g_made.size()));
      auto controller = make<Controller>(webview, parent);
      g_made.push_back({webview, controller});
      h->Invoke(S_OK, controller.p);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    auto response = make<Response>(content, status, reason ? reason : L"");
    // "Name: value" lines separated by CRLF, as HTTP writes them.
    std::wstring all = headers ? headers : L"";
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find(L"\r\n", pos);
      if (end == std::wstring::npos) end = all.size();
      std::wstring line = all.substr(pos, end - pos);
      size_t colon = line.find(L':');
      if (colon != std::wstring::npos) {
        std::wstring value = line.substr(colon + 1);
        while (!value.empty() && value.front() == L' ') value.erase(0, 1);
        response->headers->list.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    response->AddRef();
    *out = response.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return give(L"130.0.0.0 (double)", out); }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                           EventRegistrationToken* t) override {
    return new_version_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return new_version_.remove(t);
  }

 private:
  std::string args_;  // the browser arguments it was made with
  Event<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
};

// Reads from the stream's current position to its end and leaves it there, so a second call on the
// same stream finds nothing. The end shows as a successful read of 0 bytes, and a failed read
// keeps what came before it. Null gives an empty string.
std::string read_all(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  char buf[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got > 0) bytes.append(buf, got);
  return bytes;
}

}  // namespace
}  // namespace lumora_double

using namespace lumora_double;

// ---- the loader's entry points -------------------------------------------------
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  if (!ensure_ui_window()) return HRESULT_FROM_WIN32(GetLastError());
  std::string args, language;
  if (options) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&value)) && value) {
      args = narrow(value);
      CoTaskMemFree(value);
    }
  }
  record("environment browser-folder=" + narrow(browser_folder) + " user-data=" + narrow(user_data_folder) +
         " args=" + args);
  // "when set, the environment variable overrides
  // ControllerOptions::DefaultBackgroundColor and becomes the initial value of
  // Controller::DefaultBackgroundColor" (CoreWebView2ControllerOptions.DefaultBackgroundColor):
  // what a webview shows before the backend sets its own.
  wchar_t initial[32];
  if (GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", initial, 32) > 0)
    record("environment-background " + narrow(initial));
  Ptr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  HRESULT failure = take_failure(g_environment_failure, g_environment_failures);
  post([h, failure, args] {
    if (FAILED(failure)) {
      record("environment-failed " + std::to_string(failure));
      h->Invoke(failure, nullptr);
      return;
    }
    auto environment = make<Environment>(args);
    h->Invoke(S_OK, environment.p);
  });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  record("version-query");
  // Reads the error without take_failure, so asking for the version uses up none of the failures
  // meant for creations.
  if (FAILED(g_environment_failure)) {
    if (version) *version = nullptr;
    return g_environment_failure;
  }
  return give(L"130.0.0.0 (double)", version);
}

// ---- the test's side ---------------------------------------------------------------
LUMORA_DOUBLE_API int lumora_double_log_count(void) {
  std::lock_guard lock(g_log_mutex);
  return static_cast<int>(g_log.size());
}

LUMORA_DOUBLE_API size_t lumora_double_log_entry(int index, char* out, size_t capacity) {
  std::lock_guard lock(g_log_mutex);
  // An index out of range gives length 0 and, when there is a buffer, an empty string in it, so
  // the caller's buffer is terminated either way.
  if (index < 0 || index >= static_cast<int>(g_log.size())) return copy_out({}, out, capacity);
  return copy_out(g_log[static_cast<size_t>(index)], out, capacity);
}

LUMORA_DOUBLE_API void lumora_double_reset(void) {
  {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
  }
  g_environment_failure = S_OK;
  g_controller_failure = S_OK;
  g_environment_failures = -1;
  g_controller_failures = -1;
  g_settings_newest = 9;
  // Work still timed for the old webviews never comes.
  if (!on_ui([] {
        g_ending_refusals = 0;
        while (!g_timers.empty()) stop_timer(g_timers.begin()->first);
        g_made.clear();
      }))
    g_made.clear();
}

LUMORA_DOUBLE_API void lumora_double_fail_environment(long hresult) {
  g_environment_failures = -1;
  g_environment_failure = hresult;
}
LUMORA_DOUBLE_API void lumora_double_fail_controllers(long hresult) {
  g_controller_failures = -1;
  g_controller_failure = hresult;
}
// "WebView creation fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if a
// running instance using the same user data folder exists, and the
// Environment objects have different EnvironmentOptions"
// (ICoreWebView2Environment::CreateCoreWebView2Controller; the same holds for
// making the environment): what a start meets while the browser process of a
// copy started with other options (the one an update replaced) is ending.
LUMORA_DOUBLE_API void lumora_double_environment_busy(int times) {
  g_environment_failures = times;
  g_environment_failure = times > 0 ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
}
LUMORA_DOUBLE_API void lumora_double_fail_next_controllers(long hresult, int times) {
  g_controller_failures = times;
  g_controller_failure = times > 0 ? hresult : S_OK;
}
LUMORA_DOUBLE_API void lumora_double_earlier_browser_ending(const char* args, int refusals) {
  std::string a = args ? args : "";
  if (!on_ui([&] {
        g_ending_args = a;
        g_ending_refusals = refusals;
      })) {
    g_ending_args = a;
    g_ending_refusals = refusals;
  }
}

// "The ProcessFailed event will continue to be raised every few seconds
// until the renderer process has become responsive again"
// (COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE; "for example,
// every 15 seconds", says "Handling process-related events").
constexpr UINT_PTR kHangTimers = 0x4C00;
LUMORA_DOUBLE_API int lumora_double_hang(int webview, int period_ms) {
  int result = -1;
  on_ui([&] {
    WebView* w = webview_at(webview);
    if (!w) return;
    const UINT_PTR id = kHangTimers + static_cast<UINT_PTR>(webview);
    stop_timer(id);
    result = 0;
    if (period_ms <= 0) {
      record("responsive " + w->tag());
      return;
    }
    Ptr<WebView> hung(w);
    auto report = [hung, id] {
      if (hung->dead) return stop_timer(id);  // its browser process took it
      auto args = make<ProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
      hung->process_failed.raise(hung.p, args.p);
      record("process-failed " + hung->tag() + " 2");
    };
    report();
    g_timers[id] = report;
    if (!SetTimer(g_window, id, static_cast<UINT>(period_ms), nullptr)) g_timers.erase(id);
  });
  return result;
}

LUMORA_DOUBLE_API void lumora_double_settings_newest(int newest) { g_settings_newest = newest; }

LUMORA_DOUBLE_API int lumora_double_held_outside(int webview) {
  // Stays -1 when there is no such webview or the UI thread could not be reached, which keeps that
  // apart from 0, nobody holding it. Dead webviews are counted as well.
  int n = -1;
  on_ui([&] {
    if (auto* w = made_at(webview)) n = w->held_outside();
  });
  return n;
}

LUMORA_DOUBLE_API int lumora_double_redirect(int webview, const char* url, const char* to, int user_initiated) {
  int result = -1;
  std::wstring u = widen(url), t = widen(to);
  on_ui([&] {
    // Gives navigate's 0, 1 or 2. A missing or dead webview leaves -1. An empty or null `to` makes
    // this a plain navigation.
    if (auto* w = webview_at(webview)) result = w->navigate(u, user_initiated != 0, false, t);
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_webview_count(void) {
  int n = 0;
  // Dead webviews are included. Without a UI window the answer is 0, since no webview can have
  // been made.
  if (!on_ui([&] { n = static_cast<int>(g_made.size()); })) return 0;
  return n;
}

LUMORA_DOUBLE_API void* lumora_double_parent_window(int webview) {
  HWND parent = nullptr;
  on_ui([&] {
    if (made_at(webview)) parent = g_made[static_cast<size_t>(webview)].controller->parent();
  });
  return parent;
}

LUMORA_DOUBLE_API size_t lumora_double_source(int webview, char* out, size_t capacity) {
  std::string s;
  on_ui([&] {
    if (auto* w = made_at(webview)) s = narrow(w->source.c_str());
  });
  return copy_out(s, out, capacity);
}

LUMORA_DOUBLE_API int lumora_double_navigate(int webview, const char* url, int user_initiated, int redirect) {
  int result = -1;
  std::wstring u = widen(url);
  on_ui([&] {
    // `redirect` only marks the single question put to the backend. For a start followed by a
    // redirect under one id, use lumora_double_redirect.
    if (auto* w = webview_at(webview)) result = w->navigate(u, user_initiated != 0, redirect != 0);
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_frame_navigate(int webview, int frame, const char* url, int user_initiated) {
  int result = -1;
  std::wstring u = widen(url);
  on_ui([&] {
    // 1 for cancelled and 0 for allowed; -1 means there was no live webview to ask.
    if (auto* w = webview_at(webview)) result = w->frame_navigate(frame, u, user_initiated != 0) ? 1 : 0;
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_new_window(int webview, const char* url, int user_initiated) {
  int result = -1;
  std::wstring u = widen(url);
  on_ui([&] {
    auto* w = webview_at(webview);
    if (!w) return;
    auto args = make<NewWindowArgs>(u, user_initiated != 0);
    w->new_window_requested.raise(w, args.p);
    // Two answers in one number: bit 1 for handled, bit 2 for a webview offered through
    // put_NewWindow. Handled without a webview is 1, both together 3, neither 0.
    result = (args->handled ? 1 : 0) | (args->new_window ? 2 : 0);
    record("new-window " + w->tag() + " " + narrow(u.c_str()) + " handled=" + (args->handled ? "1" : "0") +
           " new-window=" + (args->new_window ? "1" : "0"));
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_create_frame(int webview, const char* name) {
  int result = -1;
  std::wstring n = widen(name);
  on_ui([&] {
    auto* w = webview_at(webview);
    if (!w) return;
    auto frame = make<Frame>(n);
    // In the list before the event is raised, so code running in the handler can already reach the
    // frame. The returned number is its place in the list and holds until a navigation loads a new
    // document.
    w->frames.push_back(frame);
    auto args = make<FrameCreatedArgs>(frame.p);
    w->frame_created.raise(w, args.p);
    result = static_cast<int>(w->frames.size()) - 1;
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_web_message(int webview, int frame, const char* source, const char* message,
                                                int as_string) {
  int result = -1;
  std::wstring s = widen(source), m = widen(message);
  on_ui([&] {
    auto* w = webview_at(webview);
    if (!w) return;
    auto args = make<MessageArgs>(s, m, as_string != 0);
    // A negative frame stands for the top document. The result is the number of handlers invoked,
    // so 0 means nobody listened; a frame number past the end leaves -1.
    if (frame < 0) {
      result = w->web_message_received.raise(w, args.p);
    } else if (frame < static_cast<int>(w->frames.size())) {
      auto& f = w->frames[static_cast<size_t>(frame)];
      result = f->messages.raise(f.p, args.p);
    }
  });
  return result;
}

LUMORA_DOUBLE_API int lumora_double_request_resource(int webview, const char* url, int context,
                                                     LumoraDoubleResponse* out) {
  if (!out) return -1;
  // Zeroed first, so a request that is not served leaves intercepted at 0 and body null.
  std::memset(out, 0, sizeof *out);
  std::wstring u = widen(url);
  auto ctx = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context);
  // Declared outside the lambda so that the request outlives the event: a handler with a deferral
  // sets its response only after the raise has returned.
  Ptr<ResourceArgs> args;
  bool made = false;
  on_ui([&] {
    auto* w = webview_at(webview);
    if (!w) return;
    made = true;
    // Leaves `made` true and `args` empty, which means the webview exists but no filter covers the
    // request. The call then returns 0 with intercepted at 0 and logs nothing.
    if (!w->filtered(u, ctx)) return;
    args = make<ResourceArgs>(u, ctx);
    w->web_resource_requested.raise(w, args.p);
  });
  if (!made) return -1;
  if (!args) return 0;
  // A handler that took a deferral answers later, on the UI thread.
  bool pending = true;
  // Waits up to 1000 rounds of 10 ms, about ten seconds. The sleep leaves the UI thread free to
  // finish the handler's work, so call this from another thread when the backend defers: on the UI
  // thread itself the sleep would hold up the very messages being waited for.
  for (int i = 0; i < 1000 && pending; ++i) {
    on_ui([&] { pending = args->pending(); });
    if (pending) Sleep(10);
  }
  std::string entry;
  on_ui([&] {
    auto* response = args->response();
    // Both a wait that ran out and a deferral completed without a response count as unserved.
    if (pending || !response) {
      entry = "unserved " + std::string("wv") + std::to_string(webview) + " " + narrow(u.c_str());
      return;
    }
    out->intercepted = 1;
    response->get_StatusCode(&out->status);
    LPWSTR reason = nullptr;
    if (SUCCEEDED(response->get_ReasonPhrase(&reason)) && reason) {
      copy_out(narrow(reason), out->reason, sizeof out->reason);
      CoTaskMemFree(reason);
    }
    std::string headers, type;
    // The headers and the stream are read straight from the double's own class. Any other
    // implementation of the interface has no such list, so it gives only its status and reason.
    if (auto* mine = dynamic_cast<Response*>(response)) {
      for (auto& h : mine->headers->list) {
        headers += narrow(h.first.c_str()) + ": " + narrow(h.second.c_str()) + "\n";
        if (_wcsicmp(h.first.c_str(), L"Content-Type") == 0) type = narrow(h.second.c_str());
      }
      std::string body = read_all(mine->content());
      out->body_size = body.size();
      // The extra byte means an empty body still asks for a nonzero allocation. body_size marks
      // the end, not a terminator. The caller frees it with lumora_double_free.
      out->body = static_cast<unsigned char*>(CoTaskMemAlloc(body.size() + 1));
      if (out->body) std::memcpy(out->body, body.data(), body.size());
      entry = "served wv" + std::to_string(webview) + " " + narrow(u.c_str()) + " " + std::to_string(out->status) +
              " " + (type.empty() ? "-" : type) + " " + std::to_string(body.size());
    } else {
      entry = "unserved wv" + std::to_string(webview) + " " + narrow(u.c_str()) + " (a response the engine did not make)";
    }
    copy_out(headers, out->headers, sizeof out->headers);
  });
  record(entry);
  return 0;
}

// Matches the CoTaskMemAlloc used for the body, so the test need not know which allocator was
// used.
LUMORA_DOUBLE_API void lumora_double_free(void* p) { CoTaskMemFree(p); }

LUMORA_DOUBLE_API int lumora_double_process_failed(int webview, int kind) {
  int result = -1;
  on_ui([&] {
    auto* w = webview_at(webview);
    if (!w) return;
    auto args = make<ProcessFailedArgs>(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
    // For the other kinds only the named webview is told, and it stays usable afterwards.
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      result = w->process_failed.raise(w, args.p);
      record("process-failed " + w->tag() + " " + std::to_string(kind));
      return;
    }
    // One browser process serves every webview: the engine closes them all,
    // then tells each.
    std::vector<Ptr<WebView>> hit;
    // Webviews already dead are skipped, so each is told of its end once. The references in `hit`
    // keep them alive if a handler leads to g_made being cleared.
    for (auto& m : g_made)
      if (!m.webview->dead) hit.push_back(m.webview);
    // All are marked before any handler runs. A handler told about the first webview that still
    // calls the second is thus refused, and the call is logged as a dead call.
    for (auto& h : hit) h->dead = true;
    result = 0;
    for (auto& h : hit) {
      // The result adds up the handlers invoked over all the webviews: three with one handler each
      // give 3.
      result += h->process_failed.raise(h.p, args.p);
      record("process-failed " + h->tag() + " " + std::to_string(kind));
    }
  });
  return result;
}
