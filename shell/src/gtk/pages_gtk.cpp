// The built-in pages: served from memory under the shell's own scheme, which is
// registered secure (so pages get secure-context APIs) and CORS-enabled (so
// they can fetch the service with no-cors).
#include "../common/pages.hpp"
#include "backend.hpp"

namespace shell::gtk {
namespace {

// Answers requests for the built-in pages from the plan's own page set. serve_builtin_pages
// registers the scheme on a web context with serve as its handler, and serve looks up each URL's
// path. A URL that does not parse, another host and a page that fails to load all end as a
// not-found error; a found page goes out as a memory stream with its length and type.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* plan = static_cast<const ShellSpec*>(data);
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::string mime;
  Result<std::string> page = fail("not found");
  if (url && url->host == plan->app_pages_host) page = load_page(plan->pages, url->path, &mime);
  if (!page) {
    ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // On the heap because WebKit may read the stream after this function returns; the bytes object
  // deletes the string with its last reference.
  auto* text = new std::string(std::move(*page));
  BytesRef bytes = BytesRef::adopt(g_bytes_new_with_free_func(
      text->data(), text->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, text));
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), (mime + "; charset=utf-8").c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_builtin_pages(WebKitWebContext* context, const ShellSpec& plan) {
  // Only the plan's address is handed over, with no destroy callback, so the plan must outlive the
  // scheme's use.
  webkit_web_context_register_uri_scheme(context, pages_scheme, &serve, const_cast<ShellSpec*>(&plan), nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, pages_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, pages_scheme);
}

}  // namespace shell::gtk
