// The few Windows Runtime interfaces of the system media transport controls
// that Lumora calls, declared by hand: mingw-w64 ships none of them. Each is
// declared from Microsoft's reference page named beside it (learn.microsoft.com,
// "uwp/api/windows.media.*" and "windows/win32/api/systemmediatransportcontrolsinterop");
// methods are in the interface's vtable order, after IInspectable's six.
// Only what is called is typed; the rest are placeholders that keep the order.
#pragma once

#include <windows.h>
// after windows.h
#include <eventtoken.h>
#include <inspectable.h>
#include <objidl.h>
#include <winstring.h>

namespace shell::win32::winrt {

// Windows.Foundation.TimeSpan: "A time period expressed in 100-nanosecond units."
// (uwp/api/windows.foundation.timespan)
struct TimeSpan {
  INT64 Duration;
};

// Windows.Media.MediaPlaybackStatus (uwp/api/windows.media.mediaplaybackstatus):
// Closed 0, Changing 1, Stopped 2, Playing 3, Paused 4.
enum class PlaybackStatus : INT32 { closed = 0, changing = 1, stopped = 2, playing = 3, paused = 4 };
// Windows.Media.MediaPlaybackType (uwp/api/windows.media.mediaplaybacktype):
// Unknown 0, Music 1, Video 2, Image 3.
enum class PlaybackType : INT32 { unknown = 0, music = 1, video = 2, image = 3 };
// Windows.Media.SystemMediaTransportControlsButton
// (uwp/api/windows.media.systemmediatransportcontrolsbutton):
// Play 0, Pause 1, Stop 2, Record 3, FastForward 4, Rewind 5, Next 6, Previous 7,
// ChannelUp 8, ChannelDown 9.
enum class Button : INT32 { play = 0, pause = 1, stop = 2, next = 6, previous = 7 };

// Placeholder slot: a method never called here.
#define LUMORA_WINRT_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Windows.Storage.Streams.IRandomAccessStream
// (uwp/api/windows.storage.streams.irandomaccessstream); only passed on.
struct IRandomAccessStream : IInspectable {};
// Windows.Storage.Streams.IRandomAccessStreamReference
// (uwp/api/windows.storage.streams.irandomaccessstreamreference); only passed on.
struct IRandomAccessStreamReference : IInspectable {};

// Windows.Storage.Streams.RandomAccessStreamReference's statics
// (uwp/api/windows.storage.streams.randomaccessstreamreference):
// CreateFromFile, CreateFromUri, CreateFromStream.
struct IRandomAccessStreamReferenceStatics : IInspectable {
  LUMORA_WINRT_UNUSED(CreateFromFile);
  LUMORA_WINRT_UNUSED(CreateFromUri);
  virtual HRESULT STDMETHODCALLTYPE CreateFromStream(IRandomAccessStream* stream,
                                                     IRandomAccessStreamReference** out) = 0;
};

// Windows.Media.MusicDisplayProperties (uwp/api/windows.media.musicdisplayproperties):
// Title, AlbumArtist, Artist (get/put each).
struct IMusicDisplayProperties : IInspectable {
  LUMORA_WINRT_UNUSED(get_Title);
  virtual HRESULT STDMETHODCALLTYPE put_Title(HSTRING value) = 0;
  LUMORA_WINRT_UNUSED(get_AlbumArtist);
  LUMORA_WINRT_UNUSED(put_AlbumArtist);
  LUMORA_WINRT_UNUSED(get_Artist);
  virtual HRESULT STDMETHODCALLTYPE put_Artist(HSTRING value) = 0;
};
// Its second interface (Windows 8.1 on): AlbumTitle, TrackNumber, Genres.
struct IMusicDisplayProperties2 : IInspectable {
  LUMORA_WINRT_UNUSED(get_AlbumTitle);
  virtual HRESULT STDMETHODCALLTYPE put_AlbumTitle(HSTRING value) = 0;
};

// Windows.Media.SystemMediaTransportControlsDisplayUpdater
// (uwp/api/windows.media.systemmediatransportcontrolsdisplayupdater): Type,
// AppMediaId, Thumbnail, MusicProperties, VideoProperties, ImageProperties,
// CopyFromFileAsync, ClearAll, Update.
struct IDisplayUpdater : IInspectable {
  LUMORA_WINRT_UNUSED(get_Type);
  virtual HRESULT STDMETHODCALLTYPE put_Type(PlaybackType value) = 0;
  LUMORA_WINRT_UNUSED(get_AppMediaId);
  LUMORA_WINRT_UNUSED(put_AppMediaId);
  LUMORA_WINRT_UNUSED(get_Thumbnail);
  virtual HRESULT STDMETHODCALLTYPE put_Thumbnail(IRandomAccessStreamReference* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MusicProperties(IMusicDisplayProperties** value) = 0;
  LUMORA_WINRT_UNUSED(get_VideoProperties);
  LUMORA_WINRT_UNUSED(get_ImageProperties);
  LUMORA_WINRT_UNUSED(CopyFromFileAsync);
  virtual HRESULT STDMETHODCALLTYPE ClearAll() = 0;
  virtual HRESULT STDMETHODCALLTYPE Update() = 0;
};

// Windows.Media.SystemMediaTransportControlsTimelineProperties
// (uwp/api/windows.media.systemmediatransportcontrolstimelineproperties):
// StartTime, EndTime, MinSeekTime, MaxSeekTime, Position (get/put each).
struct ITimelineProperties : IInspectable {
  LUMORA_WINRT_UNUSED(get_StartTime);
  virtual HRESULT STDMETHODCALLTYPE put_StartTime(TimeSpan value) = 0;
  LUMORA_WINRT_UNUSED(get_EndTime);
  virtual HRESULT STDMETHODCALLTYPE put_EndTime(TimeSpan value) = 0;
  LUMORA_WINRT_UNUSED(get_MinSeekTime);
  virtual HRESULT STDMETHODCALLTYPE put_MinSeekTime(TimeSpan value) = 0;
  LUMORA_WINRT_UNUSED(get_MaxSeekTime);
  virtual HRESULT STDMETHODCALLTYPE put_MaxSeekTime(TimeSpan value) = 0;
  LUMORA_WINRT_UNUSED(get_Position);
  virtual HRESULT STDMETHODCALLTYPE put_Position(TimeSpan value) = 0;
};

// Windows.Media.SystemMediaTransportControlsButtonPressedEventArgs
// (uwp/api/windows.media.systemmediatransportcontrolsbuttonpressedeventargs): Button.
struct IButtonPressedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Button(Button* value) = 0;
};

struct ISystemMediaTransportControls;
// TypedEventHandler<SystemMediaTransportControls,
// SystemMediaTransportControlsButtonPressedEventArgs>
// (uwp/api/windows.foundation.typedeventhandler-2): IUnknown plus Invoke.
struct IButtonPressedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ISystemMediaTransportControls* sender, IButtonPressedEventArgs* args) = 0;
};

// Windows.Media.SystemMediaTransportControls
// (uwp/api/windows.media.systemmediatransportcontrols).
struct ISystemMediaTransportControls : IInspectable {
  LUMORA_WINRT_UNUSED(get_PlaybackStatus);
  virtual HRESULT STDMETHODCALLTYPE put_PlaybackStatus(PlaybackStatus value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DisplayUpdater(IDisplayUpdater** value) = 0;
  LUMORA_WINRT_UNUSED(get_SoundLevel);
  LUMORA_WINRT_UNUSED(get_IsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsEnabled(boolean value) = 0;
  LUMORA_WINRT_UNUSED(get_IsPlayEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsPlayEnabled(boolean value) = 0;
  LUMORA_WINRT_UNUSED(get_IsStopEnabled);
  LUMORA_WINRT_UNUSED(put_IsStopEnabled);
  LUMORA_WINRT_UNUSED(get_IsPauseEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsPauseEnabled(boolean value) = 0;
  LUMORA_WINRT_UNUSED(get_IsRecordEnabled);
  LUMORA_WINRT_UNUSED(put_IsRecordEnabled);
  LUMORA_WINRT_UNUSED(get_IsFastForwardEnabled);
  LUMORA_WINRT_UNUSED(put_IsFastForwardEnabled);
  LUMORA_WINRT_UNUSED(get_IsRewindEnabled);
  LUMORA_WINRT_UNUSED(put_IsRewindEnabled);
  LUMORA_WINRT_UNUSED(get_IsPreviousEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsPreviousEnabled(boolean value) = 0;
  LUMORA_WINRT_UNUSED(get_IsNextEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsNextEnabled(boolean value) = 0;
  LUMORA_WINRT_UNUSED(get_IsChannelUpEnabled);
  LUMORA_WINRT_UNUSED(put_IsChannelUpEnabled);
  LUMORA_WINRT_UNUSED(get_IsChannelDownEnabled);
  LUMORA_WINRT_UNUSED(put_IsChannelDownEnabled);
  virtual HRESULT STDMETHODCALLTYPE add_ButtonPressed(IButtonPressedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ButtonPressed(EventRegistrationToken token) = 0;
};

// Its second interface (Windows 8.1 on): AutoRepeatMode, ShuffleEnabled,
// PlaybackRate (get/put each), then UpdateTimelineProperties.
struct ISystemMediaTransportControls2 : IInspectable {
  LUMORA_WINRT_UNUSED(get_AutoRepeatMode);
  LUMORA_WINRT_UNUSED(put_AutoRepeatMode);
  LUMORA_WINRT_UNUSED(get_ShuffleEnabled);
  LUMORA_WINRT_UNUSED(put_ShuffleEnabled);
  LUMORA_WINRT_UNUSED(get_PlaybackRate);
  LUMORA_WINRT_UNUSED(put_PlaybackRate);
  virtual HRESULT STDMETHODCALLTYPE UpdateTimelineProperties(ITimelineProperties* value) = 0;
};

// ISystemMediaTransportControlsInterop (systemmediatransportcontrolsinterop.h,
// windows/win32/api/systemmediatransportcontrolsinterop): the desktop program's
// way to the controls of one of its top-level windows.
struct ISystemMediaTransportControlsInterop : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetForWindow(HWND window, REFIID riid, void** controls) = 0;
};

#undef LUMORA_WINRT_UNUSED

// The runtime classes activated by name.
inline constexpr const wchar_t* smtc_class = L"Windows.Media.SystemMediaTransportControls";
inline constexpr const wchar_t* timeline_class = L"Windows.Media.SystemMediaTransportControlsTimelineProperties";
inline constexpr const wchar_t* stream_reference_class = L"Windows.Storage.Streams.RandomAccessStreamReference";

}  // namespace shell::win32::winrt

// The interface IDs, as each reference page gives them ([Guid] / uuid).
__CRT_UUID_DECL(shell::win32::winrt::ISystemMediaTransportControlsInterop, 0xddb0472d, 0xc911, 0x4a1f, 0x86, 0xd9, 0xdc,
                0x3d, 0x71, 0xa9, 0x5f, 0x5a)
__CRT_UUID_DECL(shell::win32::winrt::ISystemMediaTransportControls, 0x99fa3ff4, 0x1742, 0x42a6, 0x90, 0x2e, 0x08, 0x7d,
                0x41, 0xf9, 0x65, 0xec)
__CRT_UUID_DECL(shell::win32::winrt::ISystemMediaTransportControls2, 0xea98d2f6, 0x7f3c, 0x4af2, 0xa5, 0x86, 0x72, 0x88,
                0x98, 0x08, 0xef, 0xb1)
__CRT_UUID_DECL(shell::win32::winrt::IDisplayUpdater, 0x8abbc53e, 0xfa55, 0x4ecf, 0xad, 0x8e, 0xc9, 0x84, 0xe5, 0xdd,
                0x15, 0x50)
__CRT_UUID_DECL(shell::win32::winrt::IMusicDisplayProperties, 0x6bbf0c59, 0xd0a0, 0x4d26, 0x92, 0xa0, 0xf9, 0x78, 0xe1,
                0xd1, 0x8e, 0x7b)
__CRT_UUID_DECL(shell::win32::winrt::IMusicDisplayProperties2, 0x00368462, 0x97d3, 0x44b9, 0xb0, 0x0f, 0x00, 0x8a, 0xfc,
                0xef, 0xaf, 0x18)
__CRT_UUID_DECL(shell::win32::winrt::IButtonPressedEventArgs, 0xb7f47116, 0xa56f, 0x4dc8, 0x9e, 0x11, 0x92, 0x03, 0x1f,
                0x4a, 0x87, 0xc2)
__CRT_UUID_DECL(shell::win32::winrt::IButtonPressedHandler, 0x0557e996, 0x7b23, 0x5bae, 0xaa, 0x81, 0xea, 0x0d, 0x67,
                0x11, 0x43, 0xa4)
__CRT_UUID_DECL(shell::win32::winrt::ITimelineProperties, 0x5125316a, 0xc3a2, 0x475b, 0x85, 0x07, 0x93, 0x53, 0x4d,
                0xc8, 0x8f, 0x15)
__CRT_UUID_DECL(shell::win32::winrt::IRandomAccessStreamReferenceStatics, 0x857309dc, 0x3fbf, 0x4e7d, 0x98, 0x6f, 0xef,
                0x3b, 0x1a, 0x07, 0xa9, 0x64)
__CRT_UUID_DECL(shell::win32::winrt::IRandomAccessStream, 0x905a0fe1, 0xbc53, 0x11df, 0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6,
                0x86, 0xda)
__CRT_UUID_DECL(shell::win32::winrt::IRandomAccessStreamReference, 0x33ee3134, 0x1dd6, 0x4e3a, 0x80, 0x67, 0xd1, 0xc1,
                0x62, 0xe8, 0x64, 0x2b)
