// The desktop's media controls as an MPRIS 2 player: the two interfaces at
// /org/mpris/MediaPlayer2 under org.mpris.MediaPlayer2.<identifier>, which
// GNOME's and KDE's media panels, gnome-settings-daemon's media keys and
// playerctl read. Panels update only from PropertiesChanged, so every change
// is signalled; Position is answered on demand and never signalled, as the
// protocol asks (a jump is the Seeked signal).
#include <map>
#include <memory>

#include "backend.hpp"

namespace shell::gtk {
namespace {

// Publishes one player object on the session bus and keeps the desktop's view of it in step with
// the page. make_media_controls builds a MediaGtk and runs start(), which parses the XML,
// registers both interfaces and then asks for the name. After that, state flows outwards through
// show(), which stores the new state and signals only the differences, while on_get answers reads
// from the same stored state. Button presses flow inwards through on_method to the on_button
// callback in the options. The stored state changes only in show(), so a press alters nothing here
// until a new report comes in.
constexpr const char* object_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_iface = "org.mpris.MediaPlayer2.Player";

// GDBus checks incoming calls against this text before a callback runs, and answers introspection
// from it. A method or property added here also needs its branch in on_method or on_get, or
// callers get the error at the end of those functions.
constexpr const char* mpris_xml = R"xml(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition"><arg name="TrackId" type="o" direction="in"/><arg name="Position" type="x" direction="in"/></method>
    <method name="OpenUri"><arg name="Uri" type="s" direction="in"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)xml";

using NodeInfoRef = SharedRef<RefWith<GDBusNodeInfo, &g_dbus_node_info_ref, &g_dbus_node_info_unref>>;

const char* status_text(MediaPlayback p) {
  switch (p) {
    case MediaPlayback::playing: return "Playing";
    case MediaPlayback::paused: return "Paused";
    case MediaPlayback::stopped: break;
  }
  // Both the stopped case and a value outside the enum land here; with no default label the
  // compiler can still warn when an enumerator is added.
  return "Stopped";
}

// A floating reference, for a property getter or a builder to sink.
GVariant* metadata_of(const MediaShown& shown) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (!shown.track) {
    // The protocol's "no track" id: panels show nothing for it.
    g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                          g_variant_new_object_path("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    return g_variant_builder_end(&b);
  }
  const MediaTrackInfo& t = *shown.track;
  // The id must already be a valid D-Bus object path, such as /track/7; GLib refuses to build the
  // value from anything else.
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(t.id.c_str()));
  // Microseconds, so a three-minute track is 180000000. An unknown length leaves the key out
  // instead of claiming zero.
  if (t.length_us) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(*t.length_us));
  g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(t.title.c_str()));
  if (!t.artist.empty()) {
    const char* artists[] = {t.artist.c_str(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
  }
  if (!t.album.empty()) g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(t.album.c_str()));
  if (!t.art_file.empty()) {
    // A local file: remote art loads unreliably in GNOME's panel.
    if (gchar* uri = g_filename_to_uri(t.art_file.c_str(), nullptr, nullptr)) {
      g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(uri));
      g_free(uri);
    }
  }
  return g_variant_builder_end(&b);
}

class MediaGtk : public MediaControls, public std::enable_shared_from_this<MediaGtk> {
 public:
  MediaGtk(AppGtk& app, MediaControlsOptions options) : app_(app), options_(std::move(options)) {}
  ~MediaGtk() override {
    // Zero when start() failed before asking for the name. The name goes first, so that panels
    // lose the player before its objects vanish.
    if (own_) g_bus_unown_name(own_);
    for (guint id : registrations_)
      if (connection_) g_dbus_connection_unregister_object(connection_.get(), id);
  }

  // The session bus without waiting for it: GDBus makes the connection (and
  // has its Hello answered) on its own thread while the program goes on
  // starting, and the player goes on the bus once it is there. Without a bus
  // the controls stay silent, as on a desktop that has none.
  void start() {
    auto* weak = new std::weak_ptr<MediaGtk>(weak_from_this());
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<MediaGtk>> owner(static_cast<std::weak_ptr<MediaGtk>*>(data));
          auto connection = Ref<GDBusConnection>::adopt(g_bus_get_finish(result, nullptr));
          if (auto self = owner->lock(); self && connection) self->publish(std::move(connection));
        },
        weak);
  }

 private:
  void publish(Ref<GDBusConnection> connection) {
    GError* raw = nullptr;
    node_ = NodeInfoRef::adopt(g_dbus_node_info_new_for_xml(mpris_xml, &raw));
    ErrorPtr xml_error(raw);
    if (!node_) return;
    connection_ = std::move(connection);
    static const GDBusInterfaceVTable vtable = {&MediaGtk::on_method, &MediaGtk::on_get, &MediaGtk::on_set, {}};
    for (GDBusInterfaceInfo** iface = node_.get()->interfaces; *iface; ++iface) {
      raw = nullptr;
      const guint id =
          g_dbus_connection_register_object(connection_.get(), object_path, *iface, &vtable, this, nullptr, &raw);
      ErrorPtr register_error(raw);
      if (!id) return;  // no name without the whole player
      registrations_.push_back(id);
    }
    // The objects are in place before the name appears, so a panel that sees
    // the name finds the player whole. Asked for without waiting.
    const std::string name = std::string("org.mpris.MediaPlayer2.") + app_.identity().identifier;
    own_ = g_bus_own_name_on_connection(connection_.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 public:
  bool watched() const override { return watched_; }

  void show(const MediaShown& shown, std::optional<std::int64_t> seeked) override {
    const MediaShown before = std::exchange(shown_, shown);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    auto put = [&](const char* name, GVariant* value) {
      g_variant_builder_add(&changed, "{sv}", name, value);
      any = true;
    };
    if (before.playback != shown.playback) put("PlaybackStatus", g_variant_new_string(status_text(shown.playback)));
    if (before.track != shown.track) put("Metadata", metadata_of(shown));
    if (before.track.has_value() != shown.track.has_value()) {
      // GNOME shows a player only while CanPlay is true.
      const gboolean on = shown.track.has_value();
      for (const char* p : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"}) put(p, g_variant_new_boolean(on));
    }
    // Not on the bus (yet): a panel that comes later reads the state whole.
    const bool on_bus = own_ != 0;
    if (any && on_bus)
      g_dbus_connection_emit_signal(connection_.get(), nullptr, object_path, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged",
                                    g_variant_new("(sa{sv}@as)", player_iface, &changed, g_variant_new_strv(nullptr, 0)), nullptr);
    else
      g_variant_builder_clear(&changed);
    if (seeked && on_bus)
      g_dbus_connection_emit_signal(connection_.get(), nullptr, object_path, player_iface, "Seeked",
                                    g_variant_new("(x)", *seeked), nullptr);
  }

 private:
  void press(MediaButton button) {
    if (options_.on_button) options_.on_button(button);
  }

  // A panel (or playerctl) read what plays: someone shows the player. Told
  // once the read is answered, so what follows reaches a settled reader.
  void note_watched() {
    if (watched_) return;
    watched_ = true;
    if (options_.on_watched) (void)app_.dispatch([on_watched = options_.on_watched] { on_watched(); });
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<MediaGtk*>(data);
    const std::string m = method;
    static const std::map<std::string, MediaButton> buttons = {
        {"Raise", MediaButton::raise},       {"Next", MediaButton::next},   {"Previous", MediaButton::previous},
        {"Pause", MediaButton::pause},       {"Play", MediaButton::play},   {"PlayPause", MediaButton::play_pause},
        {"Stop", MediaButton::stop}};
    if (auto it = buttons.find(m); it != buttons.end()) {
      // Answered first: the page's change comes back as a later report.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->press(it->second);
      return;
    }
    // The page has no seek command (CanSeek is false); the protocol has these do nothing.
    if (m == "Seek" || m == "SetPosition") return g_dbus_method_invocation_return_value(invocation, nullptr);
    (void)iface;
    // Of the declared methods only Quit and OpenUri get this far. Every path answers the
    // invocation exactly once, since the answering call takes it over.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                          "%s is not supported by this player", method);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer data) {
    auto* self = static_cast<MediaGtk*>(data);
    const std::string p = name;
    const bool track = self->shown_.track.has_value();
    // org.mpris.MediaPlayer2
    if (p == "CanQuit" || p == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (p == "CanRaise") return g_variant_new_boolean(TRUE);
    if (p == "Identity") return g_variant_new_string(self->app_.identity().product_name.c_str());
    if (p == "DesktopEntry") return g_variant_new_string(self->app_.identity().identifier.c_str());
    if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    // org.mpris.MediaPlayer2.Player
    if (p == "PlaybackStatus") return g_variant_new_string(status_text(self->shown_.playback));
    if (p == "Metadata") {
      self->note_watched();
      return metadata_of(self->shown_);
    }
    if (p == "Position")
      return g_variant_new_int64(track && self->options_.position_us ? self->options_.position_us() : 0);
    if (p == "Rate" || p == "MinimumRate" || p == "MaximumRate" || p == "Volume") return g_variant_new_double(1.0);
    if (p == "CanGoNext" || p == "CanGoPrevious" || p == "CanPlay" || p == "CanPause")
      return g_variant_new_boolean(track);
    if (p == "CanSeek") return g_variant_new_boolean(FALSE);
    if (p == "CanControl") return g_variant_new_boolean(TRUE);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // The page sets its own volume and rate; the desktop cannot.
  static gboolean on_set(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                         GError** error, gpointer) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set on this player", name);
    return FALSE;
  }

  AppGtk& app_;
  MediaControlsOptions options_;
  Ref<GDBusConnection> connection_;
  NodeInfoRef node_;
  std::vector<guint> registrations_;
  guint own_ = 0;
  MediaShown shown_;
  bool watched_ = false;
};

}  // namespace

Result<std::shared_ptr<MediaControls>> make_media_controls(AppGtk& app, MediaControlsOptions options) {
  auto media = std::make_shared<MediaGtk>(app, std::move(options));
  media->start();
  return std::shared_ptr<MediaControls>(media);
}

}  // namespace shell::gtk
