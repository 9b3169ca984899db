// Stands in for lumora.exe in the installer's tests: a GUI program that
// appends one line about itself to %LUMORA_STANDIN_DIR%\starts.txt,
//   build=<STANDIN_BUILD> pid=<pid> exe=<its path> args=<arg>|<arg>|...
// and runs until the file %LUMORA_STANDIN_DIR%\quit-<pid> appears. With
// %LUMORA_STANDIN_HOLD% set it holds that file open meanwhile, sharing
// nothing, as an engine process of the program holds its profile.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#ifndef STANDIN_BUILD
#define STANDIN_BUILD "a"
#endif

static wchar_t dir[MAX_PATH];

static void record(void) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(NULL, exe, MAX_PATH);
  wchar_t line[4096];
  int n = swprintf(line, 4096, L"build=%ls pid=%lu exe=%ls args=", L"" STANDIN_BUILD, GetCurrentProcessId(), exe);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc && n > 0 && n < 4000; ++i)
    n += swprintf(line + n, 4096 - n, i > 1 ? L"|%ls" : L"%ls", argv[i]);
  LocalFree(argv);
  if (n < 0) return;
  n += swprintf(line + n, 4096 - n, L"\n");

  char utf8[8192];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, n, utf8, sizeof utf8, NULL, NULL);
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"%ls\\starts.txt", dir);
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD wrote;
  WriteFile(f, utf8, (DWORD)bytes, &wrote, NULL);
  CloseHandle(f);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR cmdline, int show) {
  (void)instance; (void)previous; (void)cmdline; (void)show;
  if (!GetEnvironmentVariableW(L"LUMORA_STANDIN_DIR", dir, MAX_PATH)) return 2;
  record();
  wchar_t hold[MAX_PATH];
  HANDLE held = INVALID_HANDLE_VALUE;
  if (GetEnvironmentVariableW(L"LUMORA_STANDIN_HOLD", hold, MAX_PATH))
    held = CreateFileW(hold, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  wchar_t quit[MAX_PATH];
  swprintf(quit, MAX_PATH, L"%ls\\quit-%lu", dir, GetCurrentProcessId());
  // A thread timer and a message loop, as a GUI program waits.
  SetTimer(NULL, 0, 50, NULL);
  MSG msg;
  while (GetMessageW(&msg, NULL, 0, 0) > 0) {
    if (msg.message == WM_TIMER && GetFileAttributesW(quit) != INVALID_FILE_ATTRIBUTES) break;
    DispatchMessageW(&msg);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
