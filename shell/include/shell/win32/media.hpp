// What the Windows media controls take from the system that a test may put
// in its place. Windows files only; set before shell::run().
#pragma once

#include <windows.h>
// after windows.h
#include <objidl.h>
#include <shobjidl.h>

namespace shell::win32 {

// Makes a Windows Runtime IRandomAccessStream (answered for `riid`) over a COM
// stream holding the cover's bytes, as shcore's
// CreateRandomAccessStreamOverStream(stream, BSOS_DEFAULT, riid, out) does.
// That one is the default; wine's is a stub, so there the cover is left out.
using RandomAccessStreamMaker = HRESULT(STDAPICALLTYPE*)(IStream* stream, int options, REFIID riid, void** out);
void set_random_access_stream_maker(RandomAccessStreamMaker maker);

// Makes the taskbar's ITaskbarList3 for the thumbnail buttons. The default is
// CoCreateInstance(CLSID_TaskbarList) followed by HrInit.
using TaskbarListMaker = HRESULT (*)(ITaskbarList3** out);
void set_taskbar_list_maker(TaskbarListMaker maker);

}  // namespace shell::win32
