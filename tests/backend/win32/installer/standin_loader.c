// Stands in for WebView2Loader.dll in the installer's tests: only its presence
// beside the program is checked.
#include <windows.h>

__declspec(dllexport) int lumora_standin_loader(void) { return 1; }
