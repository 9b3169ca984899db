// Stands in for Lumora's installer in the update hand-over: appends
//   args=<arg>|<arg>|...
// to %LUMORA_RING_WINDIR%\installer-starts.txt and ends.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR cmdline, int show) {
  (void)instance; (void)previous; (void)cmdline; (void)show;
  wchar_t dir[MAX_PATH];
  if (!GetEnvironmentVariableW(L"LUMORA_RING_WINDIR", dir, MAX_PATH)) return 2;
  wchar_t line[4096];
  int n = swprintf(line, 4096, L"args=");
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc && n > 0 && n < 4000; ++i)
    n += swprintf(line + n, 4096 - n, i > 1 ? L"|%ls" : L"%ls", argv[i]);
  LocalFree(argv);
  if (n < 0) return 3;
  n += swprintf(line + n, 4096 - n, L"\n");
  char utf8[8192];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, n, utf8, sizeof utf8, NULL, NULL);
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"%ls\\installer-starts.txt", dir);
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD wrote;
  WriteFile(f, utf8, (DWORD)bytes, &wrote, NULL);
  CloseHandle(f);
  return 0;
}
