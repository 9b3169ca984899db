// The floor for a GTK + WebKitGTK program: one 1280x820 window with one web
// view and nothing else.
//
// --like-lumora gives it the engine settings Lumora uses, so that the
// difference between the two is Lumora's own: accelerated compositing off,
// the document-browser cache model, a persistent profile under the XDG data
// and cache folders, and the DMA-BUF renderer off (WebKit reads that from the
// environment, so `bench.mjs` sets it for this program). --sandbox runs the
// web process in WebKit's bubblewrap sandbox, as Lumora does where bubblewrap
// works. Without them: WebKit's defaults (compositing on, the web-browser
// cache model, a profile in memory, no sandbox).
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebContext* like_lumora_context(void) {
  char* data = g_build_filename(g_get_user_data_dir(), "bare-webkit", NULL);
  char* cache = g_build_filename(g_get_user_cache_dir(), "bare-webkit", NULL);
  g_mkdir_with_parents(data, 0700);
  g_mkdir_with_parents(cache, 0700);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
  char* cookies = g_build_filename(data, "cookies.sqlite", NULL);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  g_object_unref(manager);
  g_free(cookies);
  g_free(cache);
  g_free(data);
  return context;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gboolean compositing = TRUE, like_lumora = FALSE, sandbox = FALSE;
  const char* url = NULL;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--no-compositing")) compositing = FALSE;
    else if (!strcmp(argv[i], "--like-lumora")) like_lumora = TRUE;
    else if (!strcmp(argv[i], "--sandbox")) sandbox = TRUE;
    else url = argv[i];
  }
  if (!url) {
    g_printerr("usage: bare-webkit [--no-compositing] [--like-lumora] [--sandbox] URL\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  WebKitWebContext* context = like_lumora ? like_lumora_context() : g_object_ref(webkit_web_context_get_default());
  if (like_lumora) compositing = FALSE;
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_object_unref(context);
  if (!compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
