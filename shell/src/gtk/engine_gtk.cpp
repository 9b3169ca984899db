// The one web context of the program: where its profile lives and the
// settings that hold for every webview.
#include "../common/profile.hpp"
#include "backend.hpp"

namespace shell::gtk {
namespace {

ProfileFolders folders_for(const ShellSpec& plan) {
  ProfileFolders folders{plan.engine.profile_data_dir, plan.engine.profile_cache_dir};
  const ProfileFolders fallback = profile_folders(plan.identity.identifier);
  if (folders.data.empty()) folders.data = fallback.data;
  if (folders.cache.empty()) folders.cache = fallback.cache;
  return folders;
}

std::vector<const char*> set_by_us;

}  // namespace

void prepare_engine_environment() {
  // The DMA-BUF renderer keeps GPU buffers and a second rendering path in
  // the UI process; the pages here gain nothing from it (see tools/bench).
  // A value the user set wins.
  if (!g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    set_by_us.push_back("WEBKIT_DISABLE_DMABUF_RENDERER");
  }
}

const std::vector<const char*>& engine_environment_set() { return set_by_us; }

Engine make_engine(const ShellSpec& plan) {
  Engine engine;
  const ProfileFolders folders = folders_for(plan);
  engine.persistent = !folders.data.empty() && !folders.cache.empty() && prepare_private_folder(folders.data) &&
                      prepare_private_folder(folders.cache);

  // Cookies, local storage, IndexedDB and service workers under the data
  // folder, the HTTP cache under the cache folder, as a browser keeps them.
  // A profile that cannot live there lives in memory for this run.
  Ref<WebKitWebsiteDataManager> data =
      engine.persistent ? Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
                              "base-data-directory", folders.data.c_str(), "base-cache-directory",
                              folders.cache.c_str(), nullptr))
                        : Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  engine.context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  if (engine.persistent) {
    const std::string cookies = folders.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // One window, one site: a modest memory cache, and the disk cache kept.
  webkit_web_context_set_cache_model(engine.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return engine;
}

}  // namespace shell::gtk
