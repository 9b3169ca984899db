#include "updater_service.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "binding.hpp"
#include "feed.hpp"
#include "minisign.hpp"
#include "semver.hpp"
#include "shell/url.hpp"

namespace shell::update {
namespace {

// Packages refused after their download in this run, by address and
// signature, with the reason: the same announcement is not fetched again at
// every check. Shared by the updaters one service builds.
class Refused {
 public:
  std::optional<std::string> reason(const UpdateRecord& u) const {
    std::lock_guard lock(mutex_);
    auto it = reasons_.find({u.download_url, u.signature});
    return it == reasons_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void note(const UpdateRecord& u, std::string why) {
    std::lock_guard lock(mutex_);
    reasons_.insert_or_assign({u.download_url, u.signature}, std::move(why));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> reasons_;
};

class UpdaterImpl : public Updater {
 public:
  UpdaterImpl(std::shared_ptr<const Host> host, std::shared_ptr<Refused> refused, UpdaterSettings settings,
              Version current, std::unique_ptr<http::Client> client)
      : host_(std::move(host)), refused_(std::move(refused)), settings_(std::move(settings)),
        current_(std::move(current)), client_(std::move(client)) {}

  bool installs() const override { return host_->installs; }

  Result<std::optional<UpdateRecord>> check() override {
    std::string last_error = "no endpoint";
    for (const auto& endpoint : settings_.endpoints) {
      http::Request request;
      request.url = expand_endpoint(endpoint, host_->current_version, host_->target, host_->arch,
                                    host_->installer_kind);
      request.headers = {{"Accept", "application/json"}};
      request.deadline = feed_deadline;
      auto response = client_->get(request);
      if (!response) {
        last_error = response.error().message;
        continue;
      }
      if (response->status == 204) return std::optional<UpdateRecord>{};
      if (response->status < 200 || response->status > 299) {
        last_error = "feed: " + request.url + " answered " + std::to_string(response->status);
        continue;
      }
      auto feed = parse_feed(response->body);
      if (!feed) {
        last_error = feed.error().message;
        continue;
      }
      return offer(std::move(*feed));
    }
    return fail("update check failed: " + last_error);
  }

  Result<PackageBytes> download(const UpdateRecord& update) override {
    if (!host_->installs) return fail("download: this platform installs no packages");
    if (!http::transport_allowed(update.download_url))
      return fail("download: " + update.download_url + " is not an https address (plain http only on this machine)");
    if (auto why = refused_->reason(update))
      return fail("download: " + update.download_url + " was refused earlier in this run: " + *why);
    http::Request request;
    request.url = update.download_url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.max_body = max_package_size;
    request.deadline = package_deadline;
    request.binary = true;
    auto response = client_->get(request);
    if (!response) return fail(response.error().message);
    if (response->status < 200 || response->status > 299)
      return fail("download: " + update.download_url + " answered " + std::to_string(response->status));
    PackageBytes bytes = std::move(response->bytes);
    // No package at all is the server's state of the moment, not a package to remember.
    if (bytes.empty()) return fail("download: " + update.download_url + " answered without a package");
    if (auto ok = accept(update, bytes); !ok) {
      refused_->note(update, ok.error().message);
      return fail("download: " + ok.error().message);
    }
    return bytes;
  }

  Status install(const UpdateRecord& update, const PackageBytes& package) override {
    if (!host_->installs) return fail("install: packages are Windows installers; this system cannot run them");
    if (auto ok = accept(update, package); !ok) return fail("install: " + ok.error().message);
    auto installer = installer_from_package(package);
    if (!installer) return fail("install: " + installer.error().message);
    if (!host_->launch) return fail("install: this platform has no installer launch");
    if (auto started = host_->launch(*installer, forwarded_args(host_->args)); !started)
      return fail("install: " + started.error().message);
    if (host_->exit_program) host_->exit_program();
    return {};
  }

 private:
  // The signature holds, and its trusted comment binds the package to what the
  // feed offered it as.
  Status accept(const UpdateRecord& update, const PackageBytes& package) const {
    if (auto ok = verify(settings_.pubkey, update.signature, package); !ok) return ok;
    auto sig = parse_signature(update.signature);
    if (!sig) return fail(sig.error().message);
    return check_binding(sig->trusted_comment, update.version, current_, update.download_url, host_->product);
  }

  Result<std::optional<UpdateRecord>> offer(Feed feed) {
    if (compare(feed.version, current_) <= 0) return std::optional<UpdateRecord>{};
    UpdateRecord record;
    if (host_->installs) {
      auto picked = pick_package(feed, platform_keys(host_->target, host_->arch, host_->installer_kind));
      if (!picked) return fail(picked.error().message);
      record.download_url = picked->second.url;
      record.signature = picked->second.signature;
      record.target = picked->first;
    } else {
      // Where nothing is installed only the version counts, and no package is
      // fetched to check it against: a signed comment of the feed's packages
      // must name it (an old release under a newer feed names its own).
      auto key = parse_public_key(settings_.pubkey);
      if (!key) return fail("updater: " + key.error().message);
      if (auto vouched = check_feed_vouched(*key, feed, current_, host_->product); !vouched)
        return fail("update check: " + vouched.error().message);
    }
    record.version = feed.version_text;
    record.current_version = host_->current_version;
    record.notes = feed.notes;
    record.pub_date = feed.pub_date;
    record.raw_json = std::move(feed.document);
    return std::optional<UpdateRecord>{std::move(record)};
  }

  std::shared_ptr<const Host> host_;
  std::shared_ptr<Refused> refused_;
  UpdaterSettings settings_;
  Version current_;
  std::unique_ptr<http::Client> client_;
};

class ServiceImpl : public UpdaterService {
 public:
  explicit ServiceImpl(Host host) : host_(std::make_shared<Host>(std::move(host))) {}

  Result<std::unique_ptr<Updater>> build(const UpdaterSettings& settings) override {
    if (settings.endpoints.empty()) return fail("updater: no endpoint configured");
    for (const auto& e : settings.endpoints) {
      if (!http::transport_allowed(e))
        return fail("updater: \"" + e + "\" is not an https address (plain http only on this machine)");
    }
    if (auto key = parse_public_key(settings.pubkey); !key) return fail("updater: " + key.error().message);
    if (settings.install_mode != "quiet") return fail("updater: unknown install mode \"" + settings.install_mode + "\"");
    auto current = parse_version(host_->current_version);
    if (!current) return fail("updater: the running version: " + current.error().message);
    http::Options options = host_->http;
    if (options.user_agent.empty())
      options.user_agent = "Lumora-Updater/" + host_->current_version + " (" + host_->target + "; " + host_->arch + ")";
    auto client = host_->make_client(options);
    if (!client) return fail(client.error().message);
    return std::unique_ptr<Updater>(
        std::make_unique<UpdaterImpl>(host_, refused_, settings, std::move(*current), std::move(*client)));
  }

 private:
  std::shared_ptr<const Host> host_;
  std::shared_ptr<Refused> refused_ = std::make_shared<Refused>();
};

}  // namespace

std::unique_ptr<UpdaterService> make_updater_service(Host host) { return std::make_unique<ServiceImpl>(std::move(host)); }

}  // namespace shell::update
