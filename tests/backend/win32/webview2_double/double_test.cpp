// The WebView2 double on its own, driven as a backend would drive it: what it
// records of the calls made, and the engine events it raises on the UI thread
// when a test on another thread asks.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "com_handler.hpp"
#include "lumora_double.h"

namespace {

using lumora_ring::Com;
using lumora_ring::handler;

// Asks for each entry twice: the call with a null buffer yields the text's length, the second
// fills a buffer one char longer for the terminator, and pop_back then drops that terminator so
// entries compare equal to plain strings.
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
// Matches a whole entry exactly, not a part of one, and says nothing of order or of how often the
// entry occurs. The log is copied anew on each call, so entries added since the last check are
// seen.
bool logged(const std::string& entry) {
  for (auto& e : double_log())
    if (e == entry) return true;
  return false;
}
// A null pointer gives an empty string, so callers can pass an out-parameter that a failed getter
// left at null.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s += static_cast<char>(*w);  // the test's texts are ASCII
  return s;
}

// Pumps this thread's messages until `done` or two seconds have passed.
bool pump_until(const std::function<bool()>& done) {
  // The elapsed time is an unsigned subtraction, so it stays right when the tick count wraps round
  // to zero.
  for (DWORD start = GetTickCount(); GetTickCount() - start < 2000;) {
    MSG msg;
    // The queue is emptied before `done` is asked, so a condition met by a handler in this batch
    // is seen at once.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    // Sleeps until a message arrives, but at most 10 ms: a condition that another thread sets
    // without posting anything here would otherwise go unnoticed until the next message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  // One last look, for a condition that came true during the final wait.
  return done();
}

// Runs `work` on a second thread while this (the UI) thread pumps messages
// and runs `on_pump` between them.
void from_worker(const std::function<void()>& work, const std::function<void()>& on_pump = [] {}) {
  // Atomic because the worker sets it while this thread reads it between messages.
  std::atomic<bool> finished{false};
  std::thread t([&] {
    work();
    finished = true;
  });
  // pump_until gives up after two seconds, so it is started again until the worker is done or 20
  // seconds have gone. This thread must keep pumping meanwhile: the handlers the worker sets off
  // run from this loop, and simply joining would leave them undelivered.
  for (DWORD start = GetTickCount(); !finished && GetTickCount() - start < 20000;)
    pump_until([&] {
      // Sits inside the condition, so it runs on the UI thread after each emptied batch of
      // messages, and also once more when a two-second round ends.
      on_pump();
      return finished.load();
    });
  // After the join the caller may read the plain variables that `work` wrote.
  t.join();
}

// The options a backend hands to the environment.
class Options : public ICoreWebView2EnvironmentOptions {
 public:
  // Offers no further interface, and nulls the out pointer as COM asks of a failed query.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because the objects live on the stack: a reference does not keep one
  // alive, and the last Release does not delete it. Whoever creates one must keep it in scope
  // until the environment's completion has run, as both users here do by pumping first.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // COM's rule for returned strings: the callee allocates with CoTaskMemAlloc and the caller
  // frees. sizeof counts bytes with the terminator, here 23 wide characters or 46 bytes, so the
  // copy arrives terminated.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    const wchar_t text[] = L"--disable-features=A,B";
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
    memcpy(*value, text, sizeof text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
};

// Holds one host window and the chain made on it: the environment makes the controller, and the
// controller hands out the webview. Tests call make_environment first, then make_controller, which
// uses env_ without checking it. Everything stays on the test's own thread, which plays the UI
// thread.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A single-threaded apartment, as WebView2 requires of its UI thread; completions and events
    // then arrive through this thread's message loop.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The double's state is shared by the whole process. Clearing it gives each test an empty log,
    // webview numbers that start again at 0, and no failure switch left over from an earlier test.
    lumora_double_reset();
    // STATIC is a class Windows predefines, so none has to be registered. The window is not shown;
    // it only serves as a parent.
    hwnd_ = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(hwnd_);
  }
  void TearDown() override {
    DestroyWindow(hwnd_);
    CoUninitialize();
  }

  // The environment as a backend gets it: the completion comes later, on this thread.
  void make_environment() {
    // A local is enough because this function pumps until the completion has come before it
    // returns. The same holds for the flags that the handler captures by reference.
    Options options;
    bool called_inside = false, inside = true;
    auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Environment* env) {
          // `inside` is true only until the create call returns. A handler run from within that
          // call would copy true here, and the check at the end would fail.
          called_inside = inside;
          EXPECT_EQ(hr, S_OK);
          if (env) {
            // The pointer is only lent for the length of the callback. Since it is stored straight
            // into `p`, the reference env_ will own has to be taken by hand.
            env->AddRef();
            env_.p = env;
          }
          return S_OK;
        });
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, L"C:\\profile", &options, done.p), S_OK);
    inside = false;
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(env_); }));
    EXPECT_FALSE(called_inside) << "the engine completes asynchronously";
  }

  // Gives back the result the completion reported, so a test can expect a failure too. As it
  // returns a value it can use only EXPECT checks, since gtest's ASSERT macros need a void
  // function.
  HRESULT make_controller() {
    // E_PENDING stands for "no answer yet", which lets the pump stop on success and failure alike.
    HRESULT result = E_PENDING;
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [&](HRESULT hr, ICoreWebView2Controller* c) {
          result = hr;
          if (c) {
            c->AddRef();
            // Overwrites the raw pointer without releasing what was there. A test that wants a
            // second controller must first move the old one out or reset it, or that reference is
            // lost.
            controller_.p = c;
          }
          return S_OK;
        });
    EXPECT_EQ(env_->CreateCoreWebView2Controller(hwnd_, done.p), S_OK);
    EXPECT_TRUE(pump_until([&] { return result != E_PENDING; }));
    // After a failed creation there is no controller to ask, and webview_ stays as it was.
    if (controller_) {
      EXPECT_EQ(controller_->get_CoreWebView2(webview_.put()), S_OK);
    }
    return result;
  }

  HWND hwnd_ = nullptr;
  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
};

// Goes through a backend's start-up in order, checks each return code on the spot, and compares
// the log in one go at the end, after Close, so that the close entry is covered too.
TEST_F(DoubleTest, RecordsWhatTheBackendAsks) {
  make_environment();
  ASSERT_EQ(make_controller(), S_OK);
  // The browser folder is blank because make_environment passes a null one; the arguments are the
  // text that Options returned.
  EXPECT_TRUE(logged("environment browser-folder= user-data=C:\\profile args=--disable-features=A,B"));
  EXPECT_EQ(lumora_double_parent_window(0), hwnd_);

  Com<ICoreWebView2Controller2> controller2;
  ASSERT_EQ(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put())), S_OK);
  // The struct takes alpha first while the log puts it last: {255, 16, 32, 48} is looked up below
  // as "16,32,48,255".
  EXPECT_EQ(controller2->put_DefaultBackgroundColor({255, 16, 32, 48}), S_OK);  // A, R, G, B
  EXPECT_EQ(controller_->put_Bounds({0, 0, 320, 200}), S_OK);

  Com<ICoreWebView2Settings> settings;
  ASSERT_EQ(webview_->get_Settings(settings.put()), S_OK);
  Com<ICoreWebView2Settings4> settings4;
  ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings4, reinterpret_cast<void**>(settings4.put())), S_OK);
  EXPECT_EQ(settings4->put_IsGeneralAutofillEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  // Starts as the opposite of the value just set, so a getter that writes nothing would be caught.
  BOOL autofill = TRUE;
  EXPECT_EQ(settings4->get_IsGeneralAutofillEnabled(&autofill), S_OK);
  EXPECT_FALSE(autofill);

  Com<ICoreWebView2_19> webview19;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_19, reinterpret_cast<void**>(webview19.put())), S_OK);
  EXPECT_EQ(webview19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW), S_OK);

  std::wstring script_id, script_result;
  auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT, LPCWSTR id) {
        script_id = id;
        return S_OK;
      });
  EXPECT_EQ(webview_->AddScriptToExecuteOnDocumentCreated(L"window.init = 1;", added.p), S_OK);
  auto executed = handler<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT, LPCWSTR json) {
    script_result = json;
    return S_OK;
  });
  EXPECT_EQ(webview_->ExecuteScript(L"go()", executed.p), S_OK);
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{\"id\":1}"), S_OK);
  EXPECT_EQ(webview_->AddWebResourceRequestedFilter(L"https://lumora.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);

  // Navigate is asynchronous and asks NavigationStarting like any navigation.
  std::vector<std::string> asked;
  // The add_ methods need a place for the token; the handlers here are not removed, so it is not
  // read again.
  EventRegistrationToken token{};
  auto starting = handler<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        // Begins as TRUE so that " script" in the result proves the getter wrote FALSE: a
        // navigation started by the host's own Navigate call is not user-initiated.
        BOOL user = TRUE;
        args->get_Uri(&uri);
        args->get_IsUserInitiated(&user);
        asked.push_back(narrow(uri) + (user ? " user" : " script"));
        CoTaskMemFree(uri);
        return S_OK;
      });
  ASSERT_EQ(webview_->add_NavigationStarting(starting.p, &token), S_OK);
  EXPECT_EQ(webview_->Navigate(L"https://lumora.localhost/index.html"), S_OK);
  // Checked before any message is pumped: had Navigate raised the event inside the call, the list
  // would already hold it.
  EXPECT_TRUE(asked.empty());
  // Three separate answers are awaited: the navigation event, the script's id and the script's
  // result. Their order does not matter here.
  ASSERT_TRUE(pump_until([&] { return !asked.empty() && !script_id.empty() && !script_result.empty(); }));
  // Comparing the whole list also shows that the event came exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"https://lumora.localhost/index.html script"});
  // The double does not run the script; "null" is what it reports as the JSON result.
  EXPECT_EQ(script_result, L"null");
  LPWSTR source = nullptr;
  ASSERT_EQ(webview_->get_Source(&source), S_OK);
  EXPECT_STREQ(source, L"https://lumora.localhost/index.html");
  CoTaskMemFree(source);

  // Methods Lumora never calls answer E_NOTIMPL; interfaces past _19 are absent.
  EXPECT_EQ(webview_->GoBack(), E_NOTIMPL);
  Com<ICoreWebView2_20> webview20;
  EXPECT_EQ(webview_->QueryInterface(IID_ICoreWebView2_20, reinterpret_cast<void**>(webview20.put())), E_NOINTERFACE);

  EXPECT_EQ(controller_->Close(), S_OK);
  // "navigate" records the method call, while "navigation" records the event and what the handlers
  // decided. The enum values appear as numbers: the low memory level as 1, the context for all
  // resources as 0.
  for (const char* entry : {"create-controller", "background wv0 16,32,48,255", "bounds wv0 0,0 320x200",
                            "setting wv0 IsGeneralAutofillEnabled=0", "setting wv0 AreDevToolsEnabled=0",
                            "memory-level wv0 1", "add-script wv0 window.init = 1;", "execute wv0 go()",
                            "post-json wv0 {\"id\":1}", "filter wv0 https://lumora.localhost/* 0",
                            "navigate wv0 https://lumora.localhost/index.html",
                            "navigation wv0 https://lumora.localhost/index.html user=0 redirect=0 -> allowed",
                            "close wv0"})
    EXPECT_TRUE(logged(entry)) << entry;
}

// Registers a handler for each kind of event on the UI thread, then lets a worker set the events
// off one by one. The results are compared only after from_worker has joined it.
TEST_F(DoubleTest, RaisesEventsOnTheUiThreadForAnotherThread) {
  make_environment();
  ASSERT_EQ(make_controller(), S_OK);
  DWORD ui = GetCurrentThreadId();
  // Atomic because a handler on the wrong thread would write it from there, which is the very case
  // it is meant to catch.
  std::atomic<bool> off_thread{false};
  auto check_thread = [&] {
    if (GetCurrentThreadId() != ui) off_thread = true;
  };
  // Shared by all the registrations below, each overwriting the last, since none is undone.
  EventRegistrationToken t{};

  auto starting = handler<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        check_thread();
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        // The address decides: one containing "evil" is cancelled, others go on. The same handler
        // serves the top page and its frames.
        args->put_Cancel(wcsstr(uri, L"evil") ? TRUE : FALSE);
        CoTaskMemFree(uri);
        return S_OK;
      });
  ASSERT_EQ(webview_->add_NavigationStarting(starting.p, &t), S_OK);
  ASSERT_EQ(webview_->add_FrameNavigationStarting(starting.p, &t), S_OK);

  auto new_window = handler<ICoreWebView2NewWindowRequestedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        check_thread();
        BOOL user = FALSE;
        args->get_IsUserInitiated(&user);
        // Marks only user-initiated windows as handled, so the two calls below must answer 1 and
        // 0.
        args->put_Handled(user);
        return S_OK;
      });
  ASSERT_EQ(webview_->add_NewWindowRequested(new_window.p, &t), S_OK);

  std::vector<std::string> messages;
  // Writes one line per message: where, source, JSON, and the plain string if there is one. For a
  // JSON object the string getter fails and `text` stays null, which CoTaskMemFree accepts.
  auto on_message = [&](const char* where, ICoreWebView2WebMessageReceivedEventArgs* args) {
    check_thread();
    LPWSTR source = nullptr, json = nullptr, text = nullptr;
    args->get_Source(&source);
    args->get_WebMessageAsJson(&json);
    HRESULT as_string = args->TryGetWebMessageAsString(&text);
    messages.push_back(std::string(where) + " " + narrow(source) + " " + narrow(json) + " " +
                       (SUCCEEDED(as_string) ? narrow(text) : "(not a string)"));
    CoTaskMemFree(source);
    CoTaskMemFree(json);
    CoTaskMemFree(text);
  };
  auto top_message = handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        on_message("top", args);
        return S_OK;
      });
  ASSERT_EQ(webview_->add_WebMessageReceived(top_message.p, &t), S_OK);
  auto frame_message = handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
      [&](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        on_message("frame", args);
        return S_OK;
      });
  Com<ICoreWebView2_4> webview4;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(webview4.put())), S_OK);
  std::string frame_name;
  // Listens to the frame's messages as soon as the frame is announced, so that the later message
  // finds a handler. frame_message is declared before this one because it is captured by
  // reference.
  auto frame_created = handler<ICoreWebView2FrameCreatedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
        Com<ICoreWebView2Frame> frame;
        args->get_Frame(frame.put());
        LPWSTR name = nullptr;
        frame->get_Name(&name);
        frame_name = narrow(name);
        CoTaskMemFree(name);
        Com<ICoreWebView2Frame2> frame2;
        frame->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(frame2.put()));
        EventRegistrationToken ft{};
        frame2->add_WebMessageReceived(frame_message.p, &ft);
        return S_OK;
      });
  ASSERT_EQ(webview4->add_FrameCreated(frame_created.p, &t), S_OK);

  // Served from memory through the environment, once after a deferral.
  ASSERT_EQ(webview_->AddWebResourceRequestedFilter(L"https://lumora.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
  // A handler that answers later completes its deferral on a later turn of the loop.
  Com<ICoreWebView2Deferral> held;
  auto resource = handler<ICoreWebView2WebResourceRequestedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        check_thread();
        Com<ICoreWebView2WebResourceRequest> request;
        args->get_Request(request.put());
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        bool later = wcsstr(uri, L"later") != nullptr;
        CoTaskMemFree(uri);
        static const char body[] = "<p>hello</p>";
        Com<IStream> stream;
        // The size leaves out the literal's terminator: "<p>hello</p>" is 12 bytes, the figure the
        // log entries below end with. SHCreateMemStream copies the bytes.
        stream.p = SHCreateMemStream(reinterpret_cast<const BYTE*>(body), sizeof body - 1);
        Com<ICoreWebView2WebResourceResponse> response;
        env_->CreateWebResourceResponse(stream.p, 200, L"OK", L"Content-Type: text/html\r\nCache-Control: no-store",
                                        response.put());
        args->put_Response(response.p);
        // The response is already set; keeping the deferral only delays its delivery. `held` lives
        // outside the handler so that the pumping loop can complete it after the handler has
        // returned.
        if (later) args->GetDeferral(held.put());
        return S_OK;
      });
  ASSERT_EQ(webview_->add_WebResourceRequested(resource.p, &t), S_OK);

  // The browser-process kind is itself 0, so a start value of 0 could not show that the handler
  // ran.
  int failed_kind = -1;
  auto failed = handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        failed_kind = kind;
        return S_OK;
      });
  ASSERT_EQ(webview_->add_ProcessFailed(failed.p, &t), S_OK);

  // -2 marks a call that was not made: -1 is a real answer, given for a webview that does not
  // exist.
  int cancelled = -2, allowed = -2, frame_cancelled = -2, no_webview = -2, popup_user = -2, popup_script = -2;
  int frame = -2, top_count = -2, frame_count = -2, failed_count = -2;
  LumoraDoubleResponse served{}, deferred{}, outside{};
  int served_rc = -2, deferred_rc = -2, outside_rc = -2;
  std::string source;
  from_worker([&] {
    cancelled = lumora_double_navigate(0, "https://evil.example/", 1, 0);
    allowed = lumora_double_navigate(0, "https://music.example/home", 1, 0);
    // Read after one cancelled and one allowed navigation, so the source must be the second
    // address.
    char buf[256];
    lumora_double_source(0, buf, sizeof buf);
    source = buf;
    // The result is the frame's index, which the frame calls below take.
    frame = lumora_double_create_frame(0, "ad");
    frame_cancelled = lumora_double_frame_navigate(0, frame, "https://evil.example/frame", 0);
    no_webview = lumora_double_navigate(5, "https://music.example/", 1, 0);
    popup_user = lumora_double_new_window(0, "https://elsewhere.example/", 1);
    popup_script = lumora_double_new_window(0, "https://elsewhere.example/", 0);
    // A frame index of -1 means the top page. The last argument tells whether the text is JSON (0)
    // or a plain string (1).
    top_count = lumora_double_web_message(0, -1, "https://music.example/home", "{\"a\":1}", 0);
    // As a plain string, hi "you" reaches the handler in two forms: quoted and escaped as JSON,
    // and unchanged through the string getter.
    frame_count = lumora_double_web_message(0, frame, "https://ads.example/", "hi \"you\"", 1);
    served_rc = lumora_double_request_resource(0, "https://lumora.localhost/index.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, &served);
    // The answer waits for the deferral, which the UI thread completes in the second lambda while
    // this worker is still inside the call.
    deferred_rc = lumora_double_request_resource(0, "https://lumora.localhost/later.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, &deferred);
    outside_rc = lumora_double_request_resource(0, "https://music.example/x.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, &outside);
    // Must stay last: the exit of the browser process closes the webview, and later calls for it
    // would answer -1.
    failed_count = lumora_double_process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }, [&] {
    // Runs between batches of messages and finds `held` empty except after the "later" request.
    // Resetting it keeps the deferral from being completed twice.
    if (held) {
      EXPECT_EQ(held->Complete(), S_OK);
      held.reset();
    }
  });
  EXPECT_FALSE(off_thread) << "a handler ran off the UI thread";
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(source, "https://music.example/home");
  EXPECT_EQ(frame, 0);
  EXPECT_EQ(frame_name, "ad");
  EXPECT_EQ(frame_cancelled, 1);
  EXPECT_EQ(no_webview, -1);
  EXPECT_EQ(popup_user, 1);
  EXPECT_EQ(popup_script, 0);
  EXPECT_EQ(top_count, 1);
  EXPECT_EQ(frame_count, 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"top https://music.example/home {\"a\":1} (not a string)",
                                                "frame https://ads.example/ \"hi \\\"you\\\"\" hi \"you\""}));
  ASSERT_EQ(served_rc, 0);
  EXPECT_EQ(served.intercepted, 1);
  EXPECT_EQ(served.status, 200);
  EXPECT_STREQ(served.reason, "OK");
  // The headers were given with CRLF between them and come back with a single newline after each,
  // the last included.
  EXPECT_STREQ(served.headers, "Content-Type: text/html\nCache-Control: no-store\n");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(served.body), served.body_size), "<p>hello</p>");
  ASSERT_EQ(deferred_rc, 0);
  EXPECT_EQ(deferred.intercepted, 1) << "served once the deferral completed";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(deferred.body), deferred.body_size), "<p>hello</p>");
  EXPECT_EQ(outside_rc, 0);
  EXPECT_EQ(outside.intercepted, 0) << "no filter covers the service";
  EXPECT_EQ(failed_count, 1);
  EXPECT_EQ(failed_kind, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  // The bodies belong to the caller and go back through the double's own free function.
  lumora_double_free(served.body);
  lumora_double_free(deferred.body);

  EXPECT_TRUE(logged("navigation wv0 https://evil.example/ user=1 redirect=0 -> cancelled"));
  EXPECT_TRUE(logged("served wv0 https://lumora.localhost/index.html 200 text/html 12"));
  EXPECT_TRUE(logged("deferral-complete resource"));
  EXPECT_TRUE(logged("served wv0 https://lumora.localhost/later.html 200 text/html 12"));
  EXPECT_TRUE(logged("new-window wv0 https://elsewhere.example/ handled=1 new-window=0"));
}

// A renderer's failure leaves the webview working. The browser process's
// closes every webview at once: each hears of it, each later call but Close
// fails (and is logged), their pages act no more, and a new controller can be
// made.
TEST_F(DoubleTest, BrowserProcessExitClosesEveryWebview) {
  make_environment();
  ASSERT_EQ(make_controller(), S_OK);
  // Moving the first pair out leaves the fixture's members free for the second controller. From
  // here on `first` is wv0 and webview_ is wv1.
  Com<ICoreWebView2Controller> first_controller = std::move(controller_);
  Com<ICoreWebView2> first = std::move(webview_);
  ASSERT_EQ(make_controller(), S_OK);

  std::vector<std::string> heard;
  auto failed = handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        // One handler serves both webviews, so the sender's pointer tells them apart.
        heard.push_back(std::string(sender == first.p ? "first " : "second ") + std::to_string(kind));
        return S_OK;
      });
  EventRegistrationToken t{};
  ASSERT_EQ(first->add_ProcessFailed(failed.p, &t), S_OK);
  ASSERT_EQ(webview_->add_ProcessFailed(failed.p, &t), S_OK);

  int render = -2, browser = -2, after_page = -2, after_event = -2;
  from_worker([&] {
    // The renderer's failure is raised on wv1 alone and reaches one handler. The browser's, though
    // raised on wv0, reaches both, so the counts are 1 and 2 and `heard` holds three entries.
    render = lumora_double_process_failed(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    browser = lumora_double_process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    after_page = lumora_double_navigate(1, "https://music.example/", 1, 0);
    after_event = lumora_double_process_failed(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  });
  EXPECT_EQ(render, 1);
  EXPECT_EQ(browser, 2);
  EXPECT_EQ(heard, (std::vector<std::string>{"second 1", "first 0", "second 0"}));
  EXPECT_EQ(after_page, -1) << "a closed webview's page is gone";
  EXPECT_EQ(after_event, -1);

  const HRESULT closed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  EXPECT_EQ(first->Navigate(L"https://music.example/"), closed);
  // The null handler does not matter: a closed webview answers with its state.
  EXPECT_EQ(webview_->add_WebMessageReceived(nullptr, &t), closed);
  EXPECT_EQ(first_controller->put_Bounds({0, 0, 10, 10}), closed);
  Com<ICoreWebView2> again;
  EXPECT_EQ(first_controller->get_CoreWebView2(again.put()), closed);
  EXPECT_EQ(first_controller->Close(), S_OK);
  for (const char* entry : {"process-failed wv1 1", "process-failed wv0 0", "process-failed wv1 0",
                            "dead-call wv0 Navigate", "dead-call wv1 add_WebMessageReceived",
                            "dead-call wv0 put_Bounds", "dead-call wv0 get_CoreWebView2", "close wv0"})
    EXPECT_TRUE(logged(entry)) << entry;
  // A call on a closed webview is logged only as "dead-call", not as a navigation that was asked
  // for.
  EXPECT_FALSE(logged("navigate wv0 https://music.example/"));

  // A new controller from the same environment: a working webview.
  webview_.reset();
  controller_.reset();
  ASSERT_EQ(make_controller(), S_OK);
  // Closed webviews still count and their numbers are not used again, so the new one is wv2.
  EXPECT_EQ(lumora_double_webview_count(), 3);
  EXPECT_EQ(webview_->Navigate(L"https://music.example/"), S_OK);
  EXPECT_TRUE(logged("navigate wv2 https://music.example/"));
}

// The switch affects the completion only: make_controller still expects the create call itself to
// return S_OK. The failed attempt uses up no webview number, and after the reset the same
// environment can make a controller.
TEST_F(DoubleTest, ControllerCreationFailsWhenSwitched) {
  make_environment();
  lumora_double_fail_controllers(static_cast<long>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(make_controller(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(controller_);
  EXPECT_EQ(lumora_double_webview_count(), 0);
  lumora_double_reset();
  EXPECT_EQ(make_controller(), S_OK);
  EXPECT_EQ(lumora_double_webview_count(), 1);
}

// "The ProcessFailed event will continue to be raised every few seconds
// until the renderer process has become responsive again"
// (COREWEBVIEW2_PROCESS_FAILED_KIND): a hung page is reported at once and
// then at each period, until it answers; its browser process ending stops
// it too.
TEST_F(DoubleTest, AHungPageIsReportedUntilItAnswers) {
  make_environment();
  ASSERT_EQ(make_controller(), S_OK);
  std::vector<int> kinds;
  auto failed = handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        kinds.push_back(kind);
        return S_OK;
      });
  EventRegistrationToken t{};
  ASSERT_EQ(webview_->add_ProcessFailed(failed.p, &t), S_OK);
  const int unresponsive = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;

  EXPECT_EQ(lumora_double_hang(0, 100), 0);
  EXPECT_EQ(kinds, std::vector<int>{unresponsive}) << "reported at once";
  ASSERT_TRUE(pump_until([&] { return kinds.size() >= 3; })) << "reported again while it hangs";
  EXPECT_EQ(lumora_double_hang(0, 0), 0);
  const size_t answered = kinds.size();
  pump_until([] { return false; });
  EXPECT_EQ(kinds.size(), answered) << "reported after it answered";
  EXPECT_EQ(kinds, std::vector<int>(answered, unresponsive));
  EXPECT_TRUE(logged("responsive wv0"));

  lumora_double_hang(0, 100);
  lumora_double_process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  const size_t ended = kinds.size();
  pump_until([] { return false; });
  EXPECT_EQ(kinds.size(), ended) << "a page whose browser process ended hangs no more";
  EXPECT_EQ(lumora_double_hang(0, 100), -1);
}

// "WebView creation fails with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if a
// running instance using the same user data folder exists, and the
// Environment objects have different EnvironmentOptions": a browser process
// started with other arguments, still ending, refuses webviews from an
// environment with this test's arguments, not from one with its own, and is
// gone after its refusals.
TEST_F(DoubleTest, AnEndingBrowserWithOtherArgumentsRefusesWebviews) {
  make_environment();
  lumora_double_earlier_browser_ending("--other", 2);
  EXPECT_EQ(make_controller(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  lumora_double_earlier_browser_ending("--disable-features=A,B", 2);
  EXPECT_EQ(make_controller(), S_OK) << "the same arguments as the ending one";
  controller_.reset();
  webview_.reset();
  lumora_double_earlier_browser_ending("--other", 2);
  EXPECT_EQ(make_controller(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(make_controller(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(make_controller(), S_OK) << "ended after its refusals";
  EXPECT_EQ(lumora_double_webview_count(), 2);
}

}  // namespace

// What Microsoft's reference says the runtime does, the double does: a
// document script is in place only once its completion came; a cancelled
// navigation (or redirect) still completes, later, with OPERATION_CANCELED
// and no new document; a redirect keeps its navigation's id; a background
// alpha other than 0 or 255 is refused; a profile folder still held by a
// browser process with other options refuses a new environment for a while;
// references taken off the UI thread are logged.
TEST_F(DoubleTest, BehavesAsTheReferenceSays) {
  make_environment();
  ASSERT_EQ(make_controller(), S_OK);
  EventRegistrationToken t{};
  std::vector<std::string> seen;  // the events, in order
  auto starting = handler<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        BOOL redirect = FALSE;
        UINT64 id = 0;
        args->get_Uri(&uri);
        args->get_IsRedirected(&redirect);
        args->get_NavigationId(&id);
        const std::string u = narrow(uri);
        CoTaskMemFree(uri);
        args->put_Cancel(u.find("evil") != std::string::npos ? TRUE : FALSE);
        seen.push_back("starting " + std::to_string(id) + " " + u + (redirect ? " redirect" : ""));
        return S_OK;
      });
  auto loading = handler<ICoreWebView2ContentLoadingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
        UINT64 id = 0;
        args->get_NavigationId(&id);
        seen.push_back("loading " + std::to_string(id));
        return S_OK;
      });
  auto completed = handler<ICoreWebView2NavigationCompletedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        UINT64 id = 0;
        BOOL ok = FALSE;
        COREWEBVIEW2_WEB_ERROR_STATUS status{};
        args->get_NavigationId(&id);
        args->get_IsSuccess(&ok);
        args->get_WebErrorStatus(&status);
        seen.push_back("completed " + std::to_string(id) + (ok ? " ok" : " failed " + std::to_string(status)));
        return S_OK;
      });
  ASSERT_EQ(webview_->add_NavigationStarting(starting.p, &t), S_OK);
  ASSERT_EQ(webview_->add_ContentLoading(loading.p, &t), S_OK);
  ASSERT_EQ(webview_->add_NavigationCompleted(completed.p, &t), S_OK);

  // A navigation asked before the script's completion starts its document
  // first, also after the loop has taken what was waiting a few times over.
  bool in_place = false;
  auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([&](HRESULT hr, LPCWSTR) {
    in_place = SUCCEEDED(hr);
    return S_OK;
  });
  ASSERT_EQ(webview_->AddScriptToExecuteOnDocumentCreated(L"window.a = 1;", added.p), S_OK);
  for (int turn = 0; turn < 3; ++turn) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  EXPECT_FALSE(in_place) << "in place before the engine's own time";
  ASSERT_EQ(webview_->Navigate(L"https://music.example/early"), S_OK);
  ASSERT_TRUE(pump_until([&] { return in_place; }));
  int cancelled = -9, redirect_cancelled = -9, redirected = -9;
  from_worker([&] {
    cancelled = lumora_double_navigate(0, "https://evil.example/", 1, 0);
    redirect_cancelled = lumora_double_redirect(0, "https://music.example/go", "https://evil.example/landing", 1);
    redirected = lumora_double_redirect(0, "https://music.example/go", "https://music.example/landing", 1);
  });
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 12; }));
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(redirect_cancelled, 2);
  EXPECT_EQ(redirected, 0);
  // The worker's calls and the posted completions interleave as the loop
  // takes them: each navigation's own order is what is fixed.
  const auto at = [&](const std::string& e) {
    return static_cast<int>(std::find(seen.begin(), seen.end(), e) - seen.begin());
  };
  const std::string cancel = " failed " + std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  const int n = static_cast<int>(seen.size());
  EXPECT_EQ(n, 12);
  EXPECT_LT(at("starting 1 https://music.example/early"), at("loading 1"));
  EXPECT_LT(at("loading 1"), at("completed 1 ok"));
  EXPECT_LT(at("starting 2 https://evil.example/"), at("completed 2" + cancel));
  EXPECT_LT(at("starting 3 https://evil.example/landing redirect"), at("completed 3" + cancel));
  EXPECT_LT(at("starting 3 https://music.example/go"), at("starting 3 https://evil.example/landing redirect"));
  EXPECT_LT(at("starting 4 https://music.example/landing redirect"), at("loading 4"));
  EXPECT_LT(at("loading 4"), at("completed 4 ok"));
  EXPECT_LT(at("completed 3" + cancel), n);
  EXPECT_EQ(at("loading 2"), n) << "a cancelled navigation starts no document";
  EXPECT_EQ(at("loading 3"), n);
  EXPECT_TRUE(logged("document wv0 https://music.example/early scripts=0/1"));
  EXPECT_TRUE(logged("document wv0 https://music.example/landing scripts=1/1"));
  LPWSTR source = nullptr;
  ASSERT_EQ(webview_->get_Source(&source), S_OK);
  EXPECT_EQ(narrow(source), "https://music.example/landing");
  CoTaskMemFree(source);

  Com<ICoreWebView2Controller2> controller2;
  ASSERT_EQ(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put())), S_OK);
  for (BYTE alpha : {BYTE{1}, BYTE{120}, BYTE{254}}) EXPECT_EQ(controller2->put_DefaultBackgroundColor({alpha, 1, 2, 3}), E_INVALIDARG);
  EXPECT_EQ(controller2->put_DefaultBackgroundColor({0, 1, 2, 3}), S_OK);

  // Busy twice, then made.
  lumora_double_environment_busy(2);
  Options options;
  std::vector<HRESULT> answers;
  auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&](HRESULT hr, ICoreWebView2Environment*) {
        answers.push_back(hr);
        return S_OK;
      });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, L"C:\\profile", &options, done.p), S_OK);
  ASSERT_TRUE(pump_until([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers, (std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_INVALID_STATE), HRESULT_FROM_WIN32(ERROR_INVALID_STATE), S_OK}));

  // A reference held and dropped on another thread.
  EXPECT_EQ(lumora_double_held_outside(0), 1) << "this test's own";
  ICoreWebView2* raw = webview_.p;
  std::thread([raw] {
    raw->AddRef();
    raw->Release();
  }).join();
  EXPECT_TRUE(logged("wrong-thread wv0 AddRef"));
  EXPECT_TRUE(logged("wrong-thread wv0 Release"));
}
