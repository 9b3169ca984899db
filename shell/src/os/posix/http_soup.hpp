// The Linux HTTP client's proxy rule, open to its tests.
#pragma once

#include <gio/gio.h>

namespace shell::http {

// A resolver that answers "direct://" for loopback addresses (localhost,
// 127.0.0.0/8, [::1]) and asks `fallback` for every other. A new reference.
GProxyResolver* loopback_direct_resolver(GProxyResolver* fallback);

}  // namespace shell::http
