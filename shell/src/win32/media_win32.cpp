// The desktop's media controls on Windows: the system media transport
// controls (the volume flyout, the lock screen, the media keys) and the
// thumbnail toolbar of the taskbar button, both on the program's first window
// with a taskbar button (the mini player has none). The controls are made
// before that window exists, and attach to it when it is made.
#include <roapi.h>
#include <shlwapi.h>

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "backend.hpp"
#include "shell/win32/handle.hpp"
#include "shell/win32/media.hpp"
#include "shell/win32/text.hpp"
#include "winrt_media.hpp"

// shcore exports it; mingw-w64 declares it nowhere ("CreateRandomAccessStreamOverStream
// function (shcore.h)", windows/win32/api/shcore/nf-shcore-createrandomaccessstreamoverstream).
extern "C" HRESULT WINAPI CreateRandomAccessStreamOverStream(IStream* stream, int options, REFIID riid, void** out);

namespace shell::win32 {
namespace {

RandomAccessStreamMaker stream_maker = &CreateRandomAccessStreamOverStream;

HRESULT default_taskbar_list(ITaskbarList3** out) {
  *out = nullptr;
  Com<ITaskbarList3> list;
  HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(list.put()));
  if (SUCCEEDED(hr)) hr = list->HrInit();
  if (SUCCEEDED(hr)) *out = list.release();
  return hr;
}
TaskbarListMaker taskbar_list_maker = &default_taskbar_list;

// An HSTRING that lives as long as this object.
class HString {
 public:
  explicit HString(std::string_view text) {
    const std::wstring w = widen(text);
    if (FAILED(WindowsCreateString(w.c_str(), static_cast<UINT32>(w.size()), &s_))) s_ = nullptr;
  }
  ~HString() {
    if (s_) WindowsDeleteString(s_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return s_; }

 private:
  HSTRING s_ = nullptr;
};

template <class I>
HRESULT factory(const wchar_t* runtime_class, Com<I>& out) {
  HString name(narrow(runtime_class));
  if (!name.get()) return E_OUTOFMEMORY;
  return RoGetActivationFactory(name.get(), __uuidof(I), reinterpret_cast<void**>(out.put()));
}

// The cover file's bytes (a PNG the cover fetcher wrote), at most 8 MiB.
std::vector<BYTE> read_cover(const std::string& path) {
  std::vector<BYTE> bytes;
  Handle file = file_handle(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > (8 << 20)) return bytes;
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size())
    bytes.clear();
  return bytes;
}

// The thumbnail from the cover's bytes; empty when any step fails.
Com<winrt::IRandomAccessStreamReference> thumbnail_of(const std::string& path) {
  Com<winrt::IRandomAccessStreamReference> out;
  const auto bytes = read_cover(path);
  if (bytes.empty()) return out;
  Com<IStream> memory = Com<IStream>::adopt(SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size())));
  Com<winrt::IRandomAccessStream> stream;
  Com<winrt::IRandomAccessStreamReferenceStatics> statics;
  if (!memory || FAILED(stream_maker(memory.get(), 0 /* BSOS_DEFAULT */, __uuidof(winrt::IRandomAccessStream),
                                     reinterpret_cast<void**>(stream.put()))) ||
      !stream || FAILED(factory(winrt::stream_reference_class, statics)))
    return out;
  (void)statics->CreateFromStream(stream.get(), out.put());
  return out;
}

// Button presses on their way to the loop. The system raises ButtonPressed on
// a thread of its own, possibly while the controls end: the forwarder is
// cleared under the lock, so no press reaches the program after that.
struct ButtonSink {
  std::mutex mutex;
  std::function<void(MediaButton)> forward;
  void press(MediaButton b) {
    std::lock_guard lock(mutex);
    if (forward) forward(b);
  }
  void end() {
    std::lock_guard lock(mutex);
    forward = nullptr;
  }
};

// "The handler must be agile" (SystemMediaTransportControls.ButtonPressed is
// raised off the UI thread): it answers IAgileObject, and only posts.
class PressedHandler final : public ComObject<winrt::IButtonPressedHandler, IAgileObject> {
 public:
  explicit PressedHandler(std::shared_ptr<ButtonSink> sink) : sink_(std::move(sink)) {}
  HRESULT STDMETHODCALLTYPE Invoke(winrt::ISystemMediaTransportControls*, winrt::IButtonPressedEventArgs* args) override {
    winrt::Button b{};
    if (!args || FAILED(args->get_Button(&b))) return S_OK;
    switch (b) {
      case winrt::Button::play: sink_->press(MediaButton::play); break;
      case winrt::Button::pause: sink_->press(MediaButton::pause); break;
      case winrt::Button::stop: sink_->press(MediaButton::stop); break;
      case winrt::Button::next: sink_->press(MediaButton::next); break;
      case winrt::Button::previous: sink_->press(MediaButton::previous); break;
      default: break;
    }
    return S_OK;
  }

 private:
  std::shared_ptr<ButtonSink> sink_;
};

// The thumbnail buttons' glyphs, drawn at the icon size the window's DPI asks
// for: white shapes laid out on a 16-unit grid whose lines fall on whole
// pixels at any size (straight edges stay sharp), slanted edges smoothed by
// 4 x 4 samples per pixel.
enum class Glyph { previous, play, pause, next };

bool inside(Glyph g, int size, double x, double y) {
  // A grid line in pixels, rounded: x and y are in pixels too.
  auto at = [size](double units) { return std::round(units * size / 16.0); };
  auto triangle = [&](double ax, double ay, double bx, double by, double cx, double cy) {
    ax = at(ax), ay = at(ay), bx = at(bx), by = at(by), cx = at(cx), cy = at(cy);
    auto side = [x, y](double px, double py, double qx, double qy) { return (qx - px) * (y - py) - (qy - py) * (x - px); };
    const double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
    return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
  };
  auto box = [&](double l, double t, double r, double b) { return x >= at(l) && x < at(r) && y >= at(t) && y < at(b); };
  switch (g) {
    case Glyph::play: return triangle(5, 3, 5, 13, 13, 8);
    case Glyph::pause: return box(4, 3, 7, 13) || box(9, 3, 12, 13);
    case Glyph::next: return triangle(3, 3, 3, 13, 10, 8) || box(10, 3, 12, 13);
    case Glyph::previous: return triangle(13, 3, 13, 13, 6, 8) || box(4, 3, 6, 13);
  }
  return false;
}

HICON draw_glyph(Glyph g, int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!color) return nullptr;
  auto* px = static_cast<std::uint32_t*>(bits);
  for (int row = 0; row < size; ++row)
    for (int col = 0; col < size; ++col) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          hits += inside(g, size, col + (sx + 0.5) / 4, row + (sy + 0.5) / 4);
      const std::uint32_t alpha = static_cast<std::uint32_t>(std::lround(hits * 255.0 / 16));
      px[row * size + col] = (alpha << 24) | 0x00FFFFFF;
    }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO icon{TRUE, 0, 0, mask, color};
  HICON out = mask ? CreateIconIndirect(&icon) : nullptr;
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return out;
}

// The thumbnail buttons' command ids (WM_COMMAND's low word).
constexpr UINT button_previous = 0x4c01, button_play_pause = 0x4c02, button_next = 0x4c03;

winrt::PlaybackStatus status_of(MediaPlayback p) {
  switch (p) {
    case MediaPlayback::playing: return winrt::PlaybackStatus::playing;
    case MediaPlayback::paused: return winrt::PlaybackStatus::paused;
    case MediaPlayback::stopped: break;
  }
  return winrt::PlaybackStatus::stopped;
}

class Controls final : public MediaWin32, public std::enable_shared_from_this<Controls> {
 public:
  Controls(AppWin32& app, MediaControlsOptions options, Com<winrt::ISystemMediaTransportControlsInterop> interop)
      : app_(app), options_(std::move(options)), interop_(std::move(interop)),
        sink_(std::make_shared<ButtonSink>()),
        taskbar_button_created_(RegisterWindowMessageW(L"TaskbarButtonCreated")) {}

  ~Controls() override {
    sink_->end();
    detach();
  }

  void start() {
    std::weak_ptr<Controls> weak = weak_from_this();
    AppWin32& app = app_;
    sink_->forward = [&app, weak](MediaButton b) {
      (void)app.dispatch([weak, b] {
        if (auto self = weak.lock()) self->pressed(b);
      });
    };
  }

  void show(const MediaShown& shown, std::optional<std::int64_t>) override {
    shown_ = shown;
    apply();
  }

  void window_built(WindowWin32& window) override {
    if (window_ || !window.hwnd() || window.options().skip_taskbar) return;
    window_ = window.hwnd();
    attach_controls();
    apply();
  }

  bool window_message(WindowWin32&, HWND h, UINT msg, WPARAM wp, LPARAM) override {
    if (!window_ || h != window_) return false;
    if (msg == taskbar_button_created_ && msg != 0) {
      // Made again (Explorer restarted, or the window came back from the
      // tray): the buttons it had are gone.
      add_buttons();
      return false;  // others may want it too
    }
    if (msg == WM_COMMAND && HIWORD(wp) == THBN_CLICKED) {
      switch (LOWORD(wp)) {
        case button_previous: pressed(MediaButton::previous); return true;
        case button_play_pause: pressed(MediaButton::play_pause); return true;
        case button_next: pressed(MediaButton::next); return true;
        default: break;
      }
    }
    return false;
  }

  void window_destroyed(WindowWin32& window) override {
    if (window_ && window.hwnd() == window_) detach();
  }

 private:
  void pressed(MediaButton b) {
    if (options_.on_button && !app_.ending()) options_.on_button(b);
  }

  void attach_controls() {
    Com<winrt::ISystemMediaTransportControls> smtc;
    HRESULT hr = interop_->GetForWindow(window_, __uuidof(winrt::ISystemMediaTransportControls),
                                        reinterpret_cast<void**>(smtc.put()));
    if (FAILED(hr) || !smtc) return;  // the thumbnail buttons still work
    auto handler = Com<winrt::IButtonPressedHandler>::adopt(new PressedHandler(sink_));
    if (FAILED(smtc->add_ButtonPressed(handler.get(), &token_))) return;
    smtc_ = std::move(smtc);
    (void)smtc_->get_DisplayUpdater(updater_.put());
    (void)smtc_->put_IsEnabled(true);
  }

  // The window is gone (or the controls end): its controls are let go, on
  // the loop, where they were taken.
  void detach() {
    if (smtc_) {
      (void)smtc_->remove_ButtonPressed(token_);
      updater_ = {};
      smtc_ = {};
    }
    taskbar_ = {};
    buttons_added_ = false;
    given_ = {};
    window_ = nullptr;
  }

  // What the system was last given, so that only changes go out.
  struct Given {
    std::optional<bool> enabled;
    std::optional<winrt::PlaybackStatus> status;
    bool display_set = false;
    std::optional<MediaTrackInfo> display;  // length and id left out
  };

  void apply() {
    if (!window_) return;
    const bool track = shown_.track.has_value();
    if (smtc_) {
      if (given_.enabled != track) {
        (void)smtc_->put_IsPlayEnabled(track);
        (void)smtc_->put_IsPauseEnabled(track);
        (void)smtc_->put_IsNextEnabled(track);
        (void)smtc_->put_IsPreviousEnabled(track);
        given_.enabled = track;
      }
      const auto status = status_of(shown_.playback);
      if (given_.status != status) {
        (void)smtc_->put_PlaybackStatus(status);
        given_.status = status;
      }
      std::optional<MediaTrackInfo> display = shown_.track;
      if (display) {
        display->id.clear();
        display->length_us.reset();
      }
      if (!given_.display_set || given_.display != display) {
        show_display(display);
        given_.display_set = true;
        given_.display = std::move(display);
      }
      update_timeline();
    }
    update_buttons();
    keep_timeline();
  }

  void show_display(const std::optional<MediaTrackInfo>& track) {
    if (!updater_) return;
    if (!track) {
      (void)updater_->ClearAll();
      (void)updater_->Update();
      return;
    }
    (void)updater_->put_Type(winrt::PlaybackType::music);
    Com<winrt::IMusicDisplayProperties> music;
    if (SUCCEEDED(updater_->get_MusicProperties(music.put())) && music) {
      HString title(track->title), artist(track->artist), album(track->album);
      (void)music->put_Title(title.get());
      (void)music->put_Artist(artist.get());
      if (auto music2 = query<winrt::IMusicDisplayProperties2>(music.get())) (void)music2->put_AlbumTitle(album.get());
    }
    Com<winrt::IRandomAccessStreamReference> thumbnail;
    if (!track->art_file.empty()) thumbnail = thumbnail_of(track->art_file);
    (void)updater_->put_Thumbnail(thumbnail.get());
    (void)updater_->Update();
  }

  // Start, end and position, in 100-ns units.
  void update_timeline() {
    if (!smtc_ || !shown_.track) return;
    auto smtc2 = query<winrt::ISystemMediaTransportControls2>(smtc_.get());
    if (!smtc2) return;
    HString name(narrow(winrt::timeline_class));
    Com<IInspectable> made;
    if (!name.get() || FAILED(RoActivateInstance(name.get(), made.put()))) return;
    auto timeline = query<winrt::ITimelineProperties>(made.get());
    if (!timeline) return;
    std::int64_t position = options_.position_us ? options_.position_us() : 0;
    std::int64_t end = shown_.track->length_us.value_or(0);
    if (position < 0) position = 0;
    if (end < position) end = position;
    (void)timeline->put_StartTime({0});
    (void)timeline->put_EndTime({end * 10});
    (void)timeline->put_Position({position * 10});
    (void)smtc2->UpdateTimelineProperties(timeline.get());
  }

  // About every 5 s while playing, the position the system shows is renewed.
  void keep_timeline() {
    if (timeline_armed_ || !smtc_ || shown_.playback != MediaPlayback::playing) return;
    timeline_armed_ = true;
    std::weak_ptr<Controls> weak = weak_from_this();
    app_.later(5000, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->timeline_armed_ = false;
      if (self->shown_.playback != MediaPlayback::playing) return;
      self->update_timeline();
      self->keep_timeline();
    });
  }

  std::array<THUMBBUTTON, 3> buttons() {
    const UINT dpi = GetDpiForWindow(window_);
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi ? dpi : USER_DEFAULT_SCREEN_DPI);
    if (size != icon_size_) {
      icon_size_ = size;
      for (int i = 0; i < 4; ++i) icons_[i].reset(draw_glyph(static_cast<Glyph>(i), size));
    }
    const bool playing = shown_.playback == MediaPlayback::playing;
    const THUMBBUTTONFLAGS flags = shown_.track ? THBF_ENABLED : THBF_DISABLED;
    std::array<THUMBBUTTON, 3> out{};
    auto fill = [&](THUMBBUTTON& b, UINT id, Glyph g, const wchar_t* tip) {
      b.dwMask = static_cast<THUMBBUTTONMASK>(THB_ICON | THB_TOOLTIP | THB_FLAGS);
      b.iId = id;
      b.hIcon = icons_[static_cast<int>(g)].get();
      wcsncpy(b.szTip, tip, ARRAYSIZE(b.szTip) - 1);
      b.dwFlags = flags;
    };
    fill(out[0], button_previous, Glyph::previous, L"Previous");
    fill(out[1], button_play_pause, playing ? Glyph::pause : Glyph::play, playing ? L"Pause" : L"Play");
    fill(out[2], button_next, Glyph::next, L"Next");
    return out;
  }

  void add_buttons() {
    if (!taskbar_ && FAILED(taskbar_list_maker(taskbar_.put()))) {
      taskbar_ = {};
      return;
    }
    auto b = buttons();
    // A button made again has none; one still holding ours refuses a second set.
    if (SUCCEEDED(taskbar_->ThumbBarAddButtons(window_, static_cast<UINT>(b.size()), b.data())) ||
        SUCCEEDED(taskbar_->ThumbBarUpdateButtons(window_, static_cast<UINT>(b.size()), b.data())))
      buttons_added_ = true;
  }

  void update_buttons() {
    if (!buttons_added_ || !taskbar_) return;
    auto b = buttons();
    (void)taskbar_->ThumbBarUpdateButtons(window_, static_cast<UINT>(b.size()), b.data());
  }

  AppWin32& app_;
  MediaControlsOptions options_;
  Com<winrt::ISystemMediaTransportControlsInterop> interop_;
  std::shared_ptr<ButtonSink> sink_;
  const UINT taskbar_button_created_;
  HWND window_ = nullptr;
  Com<winrt::ISystemMediaTransportControls> smtc_;
  Com<winrt::IDisplayUpdater> updater_;
  EventRegistrationToken token_{};
  MediaShown shown_;
  Given given_;
  bool timeline_armed_ = false;
  Com<ITaskbarList3> taskbar_;
  bool buttons_added_ = false;
  int icon_size_ = 0;
  std::array<IconHandle, 4> icons_;
};

}  // namespace

void set_random_access_stream_maker(RandomAccessStreamMaker maker) {
  stream_maker = maker ? maker : &CreateRandomAccessStreamOverStream;
}
void set_taskbar_list_maker(TaskbarListMaker maker) { taskbar_list_maker = maker ? maker : &default_taskbar_list; }

Result<std::shared_ptr<MediaWin32>> make_media_controls(AppWin32& app, MediaControlsOptions options) {
  Com<winrt::ISystemMediaTransportControlsInterop> interop;
  if (HRESULT hr = factory(winrt::smtc_class, interop); FAILED(hr) || !interop)
    return fail("the system media controls are not available: " + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE));
  auto controls = std::make_shared<Controls>(app, std::move(options), std::move(interop));
  controls->start();
  return std::shared_ptr<MediaWin32>(std::move(controls));
}

}  // namespace shell::win32
