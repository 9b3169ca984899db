// The test side of the system media transport controls' double: what the
// backend gave the controls, and presses of their buttons. The double itself
// is activated by combase from the registration a test writes
// (HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\<class>, DllPath).
#pragma once

#include <stddef.h>
#include <windows.h>
// after windows.h
#include <objidl.h>

#ifdef SMTC_DOUBLE_BUILD
#define SMTC_DOUBLE_API extern "C" __declspec(dllexport)
#else
#define SMTC_DOUBLE_API extern "C" __declspec(dllimport)
#endif

// The log, one entry per call, e.g. "GetForWindow", "IsPlayEnabled 1",
// "PlaybackStatus 3", "Update type=1 title=T artist=A album=L thumbnail=1234"
// (the thumbnail's byte count, 0 for none), "ClearAll", "Timeline start=0
// end=N position=P" (100-ns units), "add_ButtonPressed", "remove_ButtonPressed".
// Length of entry `index`, copied as log_entry of the WebView2 double does.
SMTC_DOUBLE_API int smtc_double_log_count(void);
SMTC_DOUBLE_API size_t smtc_double_log_entry(int index, char* out, size_t capacity);

// The window the controls were asked for (GetForWindow), or null.
SMTC_DOUBLE_API void* smtc_double_window(void);
// Handlers registered now.
SMTC_DOUBLE_API int smtc_double_handlers(void);
// Raises ButtonPressed with `button` (SystemMediaTransportControlsButton) on a
// thread of its own, as the system does, and waits for the handlers to
// return. The number of handlers invoked.
SMTC_DOUBLE_API int smtc_double_press(int button);

// A stand-in for shcore's CreateRandomAccessStreamOverStream (a stub in wine):
// a stream that remembers how many bytes the COM stream held.
SMTC_DOUBLE_API HRESULT STDAPICALLTYPE smtc_double_stream_over(IStream* stream, int options, REFIID riid, void** out);
