// The built-in pages, served from memory for https://<app_pages_host>/: a
// secure origin of their own, which the network never sees.
#include "../common/pages.hpp"
#include "backend.hpp"
#include <shlwapi.h>
#include "shell/win32/text.hpp"

namespace shell::win32 {
namespace {

HRESULT serve(AppWin32& app, ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoString uri;
  request->get_Uri(uri.put());
  auto url = parse_url(uri ? narrow(uri.get()) : std::string());
  std::string mime;
  Result<std::string> page = fail("not found");
  if (url && url->scheme == "https" && url->host == app.plan().app_pages_host)
    page = load_page(app.plan().pages, url->path, &mime);

  Com<ICoreWebView2WebResourceResponse> response;
  if (!page) {
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
  } else {
    auto stream = Com<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(page->data()), static_cast<UINT>(page->size())));
    const std::wstring headers = L"Content-Type: " + widen(mime) + L"; charset=utf-8";
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(), response.put());
  }
  if (response) args->put_Response(response.get());
  return S_OK;
}

}  // namespace

Status serve_builtin_pages(AppWin32& app, ICoreWebView2* view) {
  const std::wstring filter = widen(app.pages_origin()) + L"/*";
  if (FAILED(view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)))
    return fail("the built-in pages could not be served");
  auto environment = Com<ICoreWebView2Environment>::share(app.environment());
  EventRegistrationToken token{};
  AppWin32* owner = &app;
  const HRESULT hr = view->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
          [owner, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return serve(*owner, environment.get(), args);
          })
          .get(),
      &token);
  if (FAILED(hr)) return fail("the built-in pages could not be served: " + hresult_text(hr));
  return {};
}

}  // namespace shell::win32
