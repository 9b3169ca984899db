// A double of Windows' system media transport controls for the ring: wine 8
// has none. combase loads it for the activatable classes a test registers and
// asks DllGetActivationFactory for their factories; every call the backend
// makes is logged for the test (smtc_double.h). Each behaviour names the
// Microsoft reference page it follows (learn.microsoft.com); text in quotes is
// the page's own.
#define SMTC_DOUBLE_BUILD
#include "smtc_double.h"

#include <windows.h>
// after windows.h
#include <activation.h>
#include <objidl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../../shell/src/win32/winrt_media.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/text.hpp"

namespace {

using namespace shell::win32;
namespace rt = shell::win32::winrt;

std::mutex log_mutex;
std::vector<std::string> log_entries;

void note(std::string entry) {
  std::lock_guard lock(log_mutex);
  log_entries.push_back(std::move(entry));
}

std::string text_of(HSTRING s) {
  UINT32 n = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(s, &n);
  return shell::narrow(std::wstring_view(raw ? raw : L"", n));
}

// IInspectable's own three, which the backend never calls.
#define DOUBLE_INSPECTABLE                                                                                   \
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }                            \
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }                     \
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {                                      \
    *level = BaseTrust;                                                                                      \
    return S_OK;                                                                                             \
  }
#define NOT_CALLED(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

// A stream over `bytes` bytes of a COM stream (all the thumbnail needs to show).
class Stream final : public ComObject<rt::IRandomAccessStream> {
 public:
  explicit Stream(ULONGLONG size) : bytes(size) {}
  DOUBLE_INSPECTABLE
  const ULONGLONG bytes;
};

class StreamReference final : public ComObject<rt::IRandomAccessStreamReference> {
 public:
  explicit StreamReference(ULONGLONG size) : bytes(size) {}
  DOUBLE_INSPECTABLE
  const ULONGLONG bytes;
};

// RandomAccessStreamReference.CreateFromStream (uwp/api/windows.storage.streams.
// randomaccessstreamreference.createfromstream): a reference to the given stream.
class StreamReferenceStatics final : public ComObject<IActivationFactory, rt::IRandomAccessStreamReferenceStatics> {
 public:
  DOUBLE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  NOT_CALLED(CreateFromFile)
  NOT_CALLED(CreateFromUri)
  HRESULT STDMETHODCALLTYPE CreateFromStream(rt::IRandomAccessStream* stream,
                                             rt::IRandomAccessStreamReference** out) override {
    if (!stream || !out) return E_POINTER;
    *out = new StreamReference(static_cast<Stream*>(stream)->bytes);
    return S_OK;
  }
};

// SystemMediaTransportControlsTimelineProperties (uwp/api/windows.media.
// systemmediatransportcontrolstimelineproperties): start, end and position,
// each a Windows.Foundation.TimeSpan in 100-nanosecond units; activated by name.
class Timeline final : public ComObject<rt::ITimelineProperties> {
 public:
  DOUBLE_INSPECTABLE
  NOT_CALLED(get_StartTime)
  HRESULT STDMETHODCALLTYPE put_StartTime(rt::TimeSpan v) override { return start = v.Duration, S_OK; }
  NOT_CALLED(get_EndTime)
  HRESULT STDMETHODCALLTYPE put_EndTime(rt::TimeSpan v) override { return end = v.Duration, S_OK; }
  NOT_CALLED(get_MinSeekTime)
  HRESULT STDMETHODCALLTYPE put_MinSeekTime(rt::TimeSpan) override { return S_OK; }
  NOT_CALLED(get_MaxSeekTime)
  HRESULT STDMETHODCALLTYPE put_MaxSeekTime(rt::TimeSpan) override { return S_OK; }
  NOT_CALLED(get_Position)
  HRESULT STDMETHODCALLTYPE put_Position(rt::TimeSpan v) override { return position = v.Duration, S_OK; }
  INT64 start = -1, end = -1, position = -1;
};

class TimelineFactory final : public ComObject<IActivationFactory> {
 public:
  DOUBLE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** out) override {
    *out = static_cast<rt::ITimelineProperties*>(new Timeline);
    return S_OK;
  }
};

// MusicDisplayProperties (Title, Artist) and its second interface (AlbumTitle).
class Music final : public ComObject<rt::IMusicDisplayProperties, rt::IMusicDisplayProperties2> {
 public:
  DOUBLE_INSPECTABLE
  NOT_CALLED(get_Title)
  HRESULT STDMETHODCALLTYPE put_Title(HSTRING v) override { return title = text_of(v), S_OK; }
  NOT_CALLED(get_AlbumArtist)
  NOT_CALLED(put_AlbumArtist)
  NOT_CALLED(get_Artist)
  HRESULT STDMETHODCALLTYPE put_Artist(HSTRING v) override { return artist = text_of(v), S_OK; }
  NOT_CALLED(get_AlbumTitle)
  HRESULT STDMETHODCALLTYPE put_AlbumTitle(HSTRING v) override { return album = text_of(v), S_OK; }
  std::string title, artist, album;
};

// SystemMediaTransportControlsDisplayUpdater (uwp/api/windows.media.
// systemmediatransportcontrolsdisplayupdater): what is set shows only once
// Update is called; ClearAll clears every field. Update logs what would show.
class Updater final : public ComObject<rt::IDisplayUpdater> {
 public:
  Updater() : music_(Com<Music>::adopt(new Music)) {}
  DOUBLE_INSPECTABLE
  NOT_CALLED(get_Type)
  HRESULT STDMETHODCALLTYPE put_Type(rt::PlaybackType v) override { return type_ = static_cast<int>(v), S_OK; }
  NOT_CALLED(get_AppMediaId)
  NOT_CALLED(put_AppMediaId)
  NOT_CALLED(get_Thumbnail)
  HRESULT STDMETHODCALLTYPE put_Thumbnail(rt::IRandomAccessStreamReference* v) override {
    thumbnail_ = v ? static_cast<StreamReference*>(v)->bytes : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MusicProperties(rt::IMusicDisplayProperties** out) override {
    music_->AddRef();
    *out = music_.get();
    return S_OK;
  }
  NOT_CALLED(get_VideoProperties)
  NOT_CALLED(get_ImageProperties)
  NOT_CALLED(CopyFromFileAsync)
  HRESULT STDMETHODCALLTYPE ClearAll() override {
    type_ = 0;
    thumbnail_ = 0;
    music_->title.clear();
    music_->artist.clear();
    music_->album.clear();
    note("ClearAll");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Update() override {
    note("Update type=" + std::to_string(type_) + " title=" + music_->title + " artist=" + music_->artist +
         " album=" + music_->album + " thumbnail=" + std::to_string(thumbnail_));
    return S_OK;
  }

 private:
  Com<Music> music_;
  int type_ = 0;
  ULONGLONG thumbnail_ = 0;
};

class ButtonArgs final : public ComObject<rt::IButtonPressedEventArgs> {
 public:
  explicit ButtonArgs(rt::Button b) : b_(b) {}
  DOUBLE_INSPECTABLE
  // "Gets the button on the SystemMediaTransportControls that was pressed."
  HRESULT STDMETHODCALLTYPE get_Button(rt::Button* out) override { return *out = b_, S_OK; }

 private:
  rt::Button b_;
};

// SystemMediaTransportControls (uwp/api/windows.media.systemmediatransportcontrols):
// each IsXEnabled and PlaybackStatus logged as set ("Manual control of the
// System Media Transport Controls": "Enable the buttons that your app will use
// by setting the corresponding "is enabled" property").
class Controls final : public ComObject<rt::ISystemMediaTransportControls, rt::ISystemMediaTransportControls2> {
 public:
  Controls() : updater_(Com<Updater>::adopt(new Updater)) {}
  DOUBLE_INSPECTABLE
  NOT_CALLED(get_PlaybackStatus)
  HRESULT STDMETHODCALLTYPE put_PlaybackStatus(rt::PlaybackStatus v) override {
    note("PlaybackStatus " + std::to_string(static_cast<int>(v)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayUpdater(rt::IDisplayUpdater** out) override {
    updater_->AddRef();
    *out = updater_.get();
    return S_OK;
  }
  NOT_CALLED(get_SoundLevel)
  NOT_CALLED(get_IsEnabled)
  HRESULT STDMETHODCALLTYPE put_IsEnabled(boolean v) override { return flag("IsEnabled", v); }
  NOT_CALLED(get_IsPlayEnabled)
  HRESULT STDMETHODCALLTYPE put_IsPlayEnabled(boolean v) override { return flag("IsPlayEnabled", v); }
  NOT_CALLED(get_IsStopEnabled)
  NOT_CALLED(put_IsStopEnabled)
  NOT_CALLED(get_IsPauseEnabled)
  HRESULT STDMETHODCALLTYPE put_IsPauseEnabled(boolean v) override { return flag("IsPauseEnabled", v); }
  NOT_CALLED(get_IsRecordEnabled)
  NOT_CALLED(put_IsRecordEnabled)
  NOT_CALLED(get_IsFastForwardEnabled)
  NOT_CALLED(put_IsFastForwardEnabled)
  NOT_CALLED(get_IsRewindEnabled)
  NOT_CALLED(put_IsRewindEnabled)
  NOT_CALLED(get_IsPreviousEnabled)
  HRESULT STDMETHODCALLTYPE put_IsPreviousEnabled(boolean v) override { return flag("IsPreviousEnabled", v); }
  NOT_CALLED(get_IsNextEnabled)
  HRESULT STDMETHODCALLTYPE put_IsNextEnabled(boolean v) override { return flag("IsNextEnabled", v); }
  NOT_CALLED(get_IsChannelUpEnabled)
  NOT_CALLED(put_IsChannelUpEnabled)
  NOT_CALLED(get_IsChannelDownEnabled)
  NOT_CALLED(put_IsChannelDownEnabled)
  // ButtonPressed: "Occurs when a button is pressed on the SystemMediaTransportControls."
  HRESULT STDMETHODCALLTYPE add_ButtonPressed(rt::IButtonPressedHandler* handler, EventRegistrationToken* token) override {
    if (!handler || !token) return E_INVALIDARG;
    // The system raises it on a thread of its own, so the handler must be
    // agile (IAgileObject): one that is not is refused here.
    Com<IAgileObject> agile;
    if (FAILED(handler->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(agile.put())))) {
      note("add_ButtonPressed not-agile");
      return E_INVALIDARG;
    }
    std::lock_guard lock(mutex_);
    token->value = ++last_token_;
    added_on_ = GetCurrentThreadId();
    handlers_.emplace_back(token->value, Com<rt::IButtonPressedHandler>::share(handler));
    note("add_ButtonPressed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ButtonPressed(EventRegistrationToken token) override {
    std::lock_guard lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
      if (it->first == token.value) {
        handlers_.erase(it);
        // Taken and let go on the thread that made the controls (the UI thread).
        note(GetCurrentThreadId() == added_on_ ? "remove_ButtonPressed" : "remove_ButtonPressed other-thread");
        return S_OK;
      }
    note("remove_ButtonPressed unknown");
    return S_OK;
  }
  NOT_CALLED(get_AutoRepeatMode)
  NOT_CALLED(put_AutoRepeatMode)
  NOT_CALLED(get_ShuffleEnabled)
  NOT_CALLED(put_ShuffleEnabled)
  NOT_CALLED(get_PlaybackRate)
  NOT_CALLED(put_PlaybackRate)
  // UpdateTimelineProperties (uwp/api/windows.media.systemmediatransportcontrols.
  // updatetimelineproperties): the controls take the object's values.
  HRESULT STDMETHODCALLTYPE UpdateTimelineProperties(rt::ITimelineProperties* t) override {
    if (!t) return E_POINTER;
    auto* timeline = static_cast<Timeline*>(t);
    note("Timeline start=" + std::to_string(timeline->start) + " end=" + std::to_string(timeline->end) +
         " position=" + std::to_string(timeline->position));
    return S_OK;
  }

  int handlers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handlers_.size());
  }
  int press(rt::Button b) {
    std::vector<Com<rt::IButtonPressedHandler>> now;
    {
      std::lock_guard lock(mutex_);
      for (auto& h : handlers_) now.push_back(h.second);
    }
    auto args = Com<ButtonArgs>::adopt(new ButtonArgs(b));
    for (auto& h : now) h->Invoke(this, args.get());
    return static_cast<int>(now.size());
  }

 private:
  HRESULT flag(const char* name, boolean v) {
    note(std::string(name) + " " + (v ? "1" : "0"));
    return S_OK;
  }
  Com<Updater> updater_;
  std::mutex mutex_;
  INT64 last_token_ = 0;
  DWORD added_on_ = 0;
  std::vector<std::pair<INT64, Com<rt::IButtonPressedHandler>>> handlers_;
};

std::mutex controls_mutex;
Controls* the_controls = nullptr;  // one window, one object
HWND the_window = nullptr;

// ISystemMediaTransportControlsInterop (windows/win32/api/systemmediatransportcontrolsinterop):
// "This interface is implemented by the Windows.Media.SystemMediaTransportControls
// activation factory." GetForWindow: "Gets an instance of the
// ISystemMediaTransportControls interface for the specified window." and "The
// appWindow parameter must refer to a top-level window that belongs to the
// calling process."
class SmtcFactory final : public ComObject<IActivationFactory, rt::ISystemMediaTransportControlsInterop> {
 public:
  DOUBLE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetForWindow(HWND window, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    DWORD owner = 0;
    if (!IsWindow(window) || GetAncestor(window, GA_ROOT) != window || !GetWindowThreadProcessId(window, &owner) ||
        owner != GetCurrentProcessId()) {
      note("GetForWindow refused");
      return E_INVALIDARG;
    }
    note("GetForWindow");
    std::lock_guard lock(controls_mutex);
    if (!the_controls) the_controls = new Controls;  // kept for the test's presses
    the_window = window;
    return the_controls->QueryInterface(riid, out);
  }
};

}  // namespace

// The entry point combase calls for a registered in-process class
// ("DllGetActivationFactory", Windows Runtime component activation).
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetActivationFactory(HSTRING class_id,
                                                                               IActivationFactory** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  const std::wstring name = shell::widen(text_of(class_id));
  if (name == rt::smtc_class) *factory = new SmtcFactory;
  else if (name == rt::timeline_class) *factory = new TimelineFactory;
  else if (name == rt::stream_reference_class) *factory = new StreamReferenceStatics;
  else return CLASS_E_CLASSNOTAVAILABLE;
  return S_OK;
}

SMTC_DOUBLE_API int smtc_double_log_count(void) {
  std::lock_guard lock(log_mutex);
  return static_cast<int>(log_entries.size());
}

SMTC_DOUBLE_API size_t smtc_double_log_entry(int index, char* out, size_t capacity) {
  std::lock_guard lock(log_mutex);
  if (index < 0 || static_cast<size_t>(index) >= log_entries.size()) return 0;
  const std::string& e = log_entries[static_cast<size_t>(index)];
  if (out && capacity) {
    const size_t n = e.size() < capacity - 1 ? e.size() : capacity - 1;
    std::memcpy(out, e.data(), n);
    out[n] = '\0';
  }
  return e.size();
}

SMTC_DOUBLE_API void* smtc_double_window(void) {
  std::lock_guard lock(controls_mutex);
  return the_window;
}

SMTC_DOUBLE_API int smtc_double_handlers(void) {
  std::lock_guard lock(controls_mutex);
  return the_controls ? the_controls->handlers() : 0;
}

SMTC_DOUBLE_API int smtc_double_press(int button) {
  Controls* controls = nullptr;
  {
    std::lock_guard lock(controls_mutex);
    controls = the_controls;
  }
  if (!controls) return 0;
  int invoked = 0;
  std::thread([&] { invoked = controls->press(static_cast<rt::Button>(button)); }).join();
  return invoked;
}

SMTC_DOUBLE_API HRESULT STDAPICALLTYPE smtc_double_stream_over(IStream* stream, int, REFIID riid, void** out) {
  if (!stream || !out) return E_POINTER;
  *out = nullptr;
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return E_FAIL;
  auto made = Com<Stream>::adopt(new Stream(stat.cbSize.QuadPart));
  return made->QueryInterface(riid, out);
}
