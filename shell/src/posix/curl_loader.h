/* Opening libcurl ahead of the first transfer (curl_loader.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Any thread; blocks while the library loads (some 10 ms), once per process.
   The first transfer opens it anyway; this only lets that happen earlier, on
   a thread that does not wait for it. */
void shell_open_curl(void);

#ifdef __cplusplus
}
#endif
