/*
 * Publishes the tray as a StatusNotifierItem with a dbusmenu menu on the session bus, and serves
 * it from a detached loop thread. start_tray_service builds a shared TrayCore, which holds the
 * state under a mutex, an eventfd that wakes the loop, and the shutdown and ended flags. On the
 * calling thread it publishes the state once, exports both objects and registers with the watcher,
 * then hands the TrayBus to the thread. The update functions change the state under the lock and
 * write the eventfd. The loop then publishes everything anew and emits signals only for what
 * differs. TrayHandle::shutdown sets the flag, wakes the loop and blocks until the thread has
 * destroyed the bus.
 */
#include "app/tray_service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "base/fd.hpp"
#include "base/logging.hpp"

namespace morvish {

namespace {
constexpr const char* kLog = "morvish::app::tray";
}

namespace tray_detail {

// Shared by the service's loop thread and the handles.
struct TrayCore {
    std::mutex mutex;  // the lock on `state`
    TrayState state;
    // An eventfd counter. Any write makes the loop's poll return, and the loop's read resets the
    // counter, so several updates between two wakes lead to one refresh.
    UniqueFd wake_fd;
    // Set only by shutdown. The loop checks it between pending requests and after each wake.
    std::atomic<bool> shutdown_requested{false};
    // Set by the loop thread only after the bus is destroyed. shutdown blocks on it with an atomic
    // wait, and running and the updates treat it as the end of the service.
    std::atomic<bool> ended{false};

    void wake() const {
        // An eventfd write must carry an 8-byte value; adding 1 is enough to make the fd readable.
        const uint64_t one = 1;
        // The counter only saturates; a failed write still leaves the fd readable.
        (void)!::write(wake_fd.get(), &one, sizeof one);
    }
};

}  // namespace tray_detail

namespace {

using tray_detail::TrayCore;

// kMenuPath is also returned by the item's Menu property, which is how a host finds the menu
// object.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Returned both when the watcher reports no host and when no watcher owns its name.
constexpr const char* kWontShowText = "no StatusNotifierHost exists";
// Bounds the first, synchronous registration and every later asynchronous one.
constexpr auto kWatcherTimeout = std::chrono::seconds(5);

// Gives each service in the process a distinct bus name. fetch_add returns the old value, so the
// first service gets suffix 1, the second 2.
std::atomic<uint32_t> g_item_counter{0};

using DbusPixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using DbusToolTip = sdbus::Struct<std::string, std::vector<DbusPixmap>, std::string, std::string>;
using DbusProps = std::map<std::string, sdbus::Variant>;
using DbusLayout = sdbus::Struct<int32_t, DbusProps, std::vector<sdbus::Variant>>;
using DbusItemProps = sdbus::Struct<int32_t, DbusProps>;
using DbusEvent = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;
using DbusRemovedProps = sdbus::Struct<int32_t, std::vector<std::string>>;

// Formats a bus error as "name: message", or as the name alone when the message is empty.
std::string bus_error_text(const sdbus::Error& e) {
    if (e.getMessage().empty())
        return e.getName();
    return e.getName() + ": " + e.getMessage();
}

// One menu property value as published; compared to find what changed.
using PropValue = std::variant<std::string, int32_t>;
using Props = std::map<std::string, PropValue>;

// One published item: its properties, the ids of its children in menu order, and the command its
// "clicked" event activates.
struct MenuNode {
    Props props;
    std::vector<int32_t> children;
    std::optional<TrayCommand> command;
};

// The menu as the host sees it, by item id; the root is 0.
struct FlatMenu {
    // Ids are kept in order, and an empty id list in GetGroupProperties walks them in that order.
    // Id 0 is the root; MenuIds hands out ids starting from 1, so they never clash with it.
    std::map<int32_t, MenuNode> nodes;
};

// What an item means, so that its id can follow it from one layout to the next: hosts send
// clicks for the layout they last read, and a position would by then name another item.
std::string command_key(const TrayCommand& command, const std::string& label) {
    // Each alternative is reduced to the fields that set it apart, for example "1920x1080" for
    // SetResolution. Alternatives not listed give an empty payload, so all of their items share
    // one key and id_for tells them apart by order.
    std::string payload = std::visit(
        [&](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, TrayCommand::SaveClip>)
                return c.short_clip ? "short" : "whole";
            else if constexpr (std::is_same_v<C, TrayCommand::SetBacklogSeconds> ||
                               std::is_same_v<C, TrayCommand::SetShortClipLength>)
                return std::to_string(c.seconds);
            else if constexpr (std::is_same_v<C, TrayCommand::SetBitrate>)
                return std::to_string(c.mbit);
            else if constexpr (std::is_same_v<C, TrayCommand::SetResolution>)
                return fmt::format("{}x{}", c.width, c.height);
            else if constexpr (std::is_same_v<C, TrayCommand::SetFps>)
                return std::to_string(c.fps);
            else if constexpr (std::is_same_v<C, TrayCommand::SetMonitor>)
                return std::to_string(c.monitor);
            else if constexpr (std::is_same_v<C, TrayCommand::MicDevice>)
                // The device, not its place in the list: its item keeps its id when another
                // device comes or goes before it, and the click carries the new index.
                return label;
            else if constexpr (std::is_same_v<C, TrayCommand::SetNoiseReduction>)
                return std::to_string(static_cast<int>(c.level));
            else
                return "";
        },
        command.value);
    // The command number comes first, so equal payloads of different commands, such as 30 seconds
    // of backlog and 30 seconds of short clip, give different keys.
    return fmt::format("command {} {}", command.number(), payload);
}

// Gives each meaning an id of its own for as long as it stays in the menu. Ids are never
// reused: an item that went and a click that still names it finds nothing.
class MenuIds {
  public:
    // Starts a new layout; the ids of meanings it does not name are dropped at `finish`.
    void begin() { used_.clear(); }
    // Two devices both named "Mic" give the key K for the first and "K #2" for the second. The
    // loop stops at the first spelling not yet used in this layout.
    int32_t id_for(std::string key) {
        // The same meaning twice in one layout (two devices of one name): each occurrence is
        // an item of its own, in menu order.
        std::string unique = key;
        for (int n = 2; used_.count(unique); ++n) unique = fmt::format("{} #{}", key, n);
        used_.insert(unique);
        // A key seen in the previous layout keeps its old id. Only a new key takes next_ and
        // advances it.
        auto [it, fresh] = ids_.try_emplace(unique, next_);
        if (fresh)
            ++next_;
        return it->second;
    }
    void finish() {
        // Keys the new layout did not name are forgotten. Because next_ only grows, a meaning that
        // comes back later gets a new id.
        std::erase_if(ids_, [&](const auto& entry) { return !used_.count(entry.first); });
    }

  private:
    std::map<std::string, int32_t> ids_;
    std::set<std::string> used_;
    // Starts at 1 because 0 is the root.
    int32_t next_ = 1;
};

// In a label "_" marks the access key; doubling keeps the text as it is.
std::string menu_label(const std::string& label) {
    // For example "Mic_1" becomes "Mic__1", so the underscore is shown instead of marking a key.
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out.push_back(c);
        if (c == '_')
            out.push_back('_');
    }
    return out;
}

// Separators carry only their type. Checkmark items publish toggle-state as 1 or 0.
Props item_props(const MenuItem& item) {
    switch (item.kind) {
        case MenuKind::Separator:
            return {{"type", std::string("separator")}};
        case MenuKind::Standard:
            return {{"label", menu_label(item.label)}};
        case MenuKind::Checkmark:
            return {{"label", menu_label(item.label)},
                    {"toggle-type", std::string("checkmark")},
                    {"toggle-state", int32_t{item.ticked ? 1 : 0}}};
        case MenuKind::Submenu:
            return {{"label", menu_label(item.label)},
                    {"children-display", std::string("submenu")}};
    }
    // Reached only for a value outside the four kinds.
    return {};
}

// Builds the item's key and takes its id, flattens its children depth-first, stores the node, and
// returns the id for its parent's child list. Command items are keyed by meaning alone, so they
// keep their id if they move to another submenu. Submenus and command-less items are keyed by
// parent path and label. Separators are keyed by their count within the parent, so the Nth
// separator of a menu keeps its id.
int32_t flatten_into(FlatMenu& flat, MenuIds& ids, const MenuItem& item,
                     const std::string& parent_key, int& separators) {
    std::string key;
    switch (item.kind) {
        case MenuKind::Separator:
            key = fmt::format("{}/separator {}", parent_key, separators++);
            break;
        case MenuKind::Submenu:
            key = fmt::format("{}/menu {}", parent_key, item.label);
            break;
        default:
            key = item.command ? command_key(*item.command, item.label)
                               : fmt::format("{}/item {}", parent_key, item.label);
    }
    const int32_t id = ids.id_for(key);
    MenuNode node{item_props(item), {}, item.command};
    // Counted afresh in each submenu, so adding a separator in one menu leaves the separator ids
    // of the others unchanged.
    int child_separators = 0;
    for (const MenuItem& child : item.children)
        node.children.push_back(flatten_into(flat, ids, child, key, child_separators));
    flat.nodes[id] = std::move(node);
    return id;
}

// begin comes before and finish after the whole tree, so ids are dropped only once every item of
// the new layout has been named.
FlatMenu flatten_menu(const std::vector<MenuItem>& items, MenuIds& ids) {
    FlatMenu flat;
    ids.begin();
    MenuNode root{{{"children-display", std::string("submenu")}}, {}, std::nullopt};
    int separators = 0;
    for (const MenuItem& item : items)
        root.children.push_back(flatten_into(flat, ids, item, "", separators));
    flat.nodes[0] = std::move(root);
    ids.finish();
    return flat;
}

// The properties that decide the layout; any other difference is a property update.
bool same_layout(const FlatMenu& a, const FlatMenu& b) {
    // Equal sizes plus every id of a found in b means both menus hold the same id set. Labels and
    // toggle-state may still differ, so ticking another bitrate is only a property update.
    if (a.nodes.size() != b.nodes.size())
        return false;
    static constexpr const char* kShapeKeys[] = {"type", "toggle-type", "children-display"};
    for (const auto& [id, na] : a.nodes) {
        auto other = b.nodes.find(id);
        if (other == b.nodes.end())
            return false;
        const MenuNode& nb = other->second;
        if (na.children != nb.children)
            return false;
        for (const char* key : kShapeKeys) {
            auto fa = na.props.find(key);
            auto fb = nb.props.find(key);
            const bool ha = fa != na.props.end();
            const bool hb = fb != nb.props.end();
            if (ha != hb || (ha && fa->second != fb->second))
                return false;
        }
    }
    return true;
}

// The snapshot that every getter and menu method serves. Host reads never take the state lock.
struct Published {
    std::string title;
    std::string status;
    std::vector<IconPixmap> icon;
    ToolTip tool_tip;
    FlatMenu menu;
};

Published publish(const TrayState& state, MenuIds& ids) {
    // Status is always "Active", so the NewStatus check in refresh never fires with this
    // publication.
    return Published{tray_title(), "Active", tray_icon_pixmap(state), tray_tool_tip(state),
                     flatten_menu(tray_menu(state), ids)};
}

std::vector<DbusPixmap> dbus_pixmaps(const std::vector<IconPixmap>& pixmaps) {
    std::vector<DbusPixmap> out;
    for (const IconPixmap& p : pixmaps) out.emplace_back(p.width, p.height, p.data);
    return out;
}

// Keeps the published type: strings stay strings and toggle-state stays an int32.
sdbus::Variant dbus_value(const PropValue& v) {
    return std::visit([](const auto& x) { return sdbus::Variant(x); }, v);
}

// An empty name list selects every property; otherwise only the named ones are copied, and names
// the item lacks are skipped.
DbusProps dbus_props(const Props& props, const std::vector<std::string>& names) {
    DbusProps out;
    for (const auto& [key, value] : props) {
        if (!names.empty() && std::find(names.begin(), names.end(), key) == names.end())
            continue;
        out.emplace(key, dbus_value(value));
    }
    return out;
}

// The error for any id not in the published menu. node_at, Event and GetProperty throw it.
sdbus::Error unknown_item(int32_t id) {
    return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                        fmt::format("unknown menu item {}", id));
}

// The bus side of the service: connection, exported objects and what they last published.
// Set up on the calling thread, then used only by the loop thread.
class TrayBus {
  public:
    // Takes the publication and the ids that produced it, so the first refresh compares against
    // what the host has already read and keeps item ids stable.
    TrayBus(std::shared_ptr<TrayCore> core, Published initial, MenuIds ids)
        : core_(std::move(core)), pub_(std::move(initial)), ids_(std::move(ids)) {}

    TrayBus(const TrayBus&) = delete;
    TrayBus& operator=(const TrayBus&) = delete;

    ~TrayBus() {
        // Objects and slots go before the connection they were made on.
        watch_slot_.reset();
        watcher_.reset();
        menu_.reset();
        item_.reset();
        connection_.reset();
    }

    const std::string& name() const { return name_; }

    // Connection, name, both objects, and only then registration, so the watcher can query the
    // item as soon as it hears of it. If any step fails, the error is returned and the destructor
    // tears down whatever was made.
    Status set_up() {
        try {
            connection_ = sdbus::createSessionBusConnection();
            name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(),
                                g_item_counter.fetch_add(1) + 1);
            connection_->requestName(name_);
            export_item();
            export_menu();
        } catch (const sdbus::Error& e) {
            return Error(fmt::format("D-Bus connection error: {}", bus_error_text(e)));
        }
        return register_with_watcher();
    }

    // A bus error thrown out of the loop ends the thread with a warning. The thread body then
    // marks the service ended as on a normal shutdown.
    void run() {
        try {
            loop();
        } catch (const sdbus::Error& e) {
            LOG_WARN(kLog, "tray: {}", bus_error_text(e));
        }
    }

  private:
    // The getters read pub_ without a lock. Requests are handled only inside loop, on the same
    // thread that replaces pub_.
    void export_item() {
        item_ = sdbus::createObject(*connection_, kItemPath);
        auto& o = *item_;
        const std::string I = kItemInterface;
        o.registerProperty("Category").onInterface(I).withGetter([] {
            return std::string("ApplicationStatus");
        });
        o.registerProperty("Id").onInterface(I).withGetter([] { return tray_id(); });
        o.registerProperty("Title").onInterface(I).withGetter([this] { return pub_.title; });
        o.registerProperty("Status").onInterface(I).withGetter([this] { return pub_.status; });
        o.registerProperty("WindowId").onInterface(I).withGetter([] { return int32_t{0}; });
        o.registerProperty("IconName").onInterface(I).withGetter([] { return std::string(); });
        o.registerProperty("IconPixmap").onInterface(I).withGetter([this] {
            return dbus_pixmaps(pub_.icon);
        });
        for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
            o.registerProperty(name).onInterface(I).withGetter([] { return std::string(); });
        }
        for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
            o.registerProperty(name).onInterface(I).withGetter(
                [] { return std::vector<DbusPixmap>(); });
        }
        o.registerProperty("ToolTip").onInterface(I).withGetter([this] {
            const ToolTip& t = pub_.tool_tip;
            return DbusToolTip(t.icon_name, dbus_pixmaps(t.pixmaps), t.title, t.description);
        });
        o.registerProperty("ItemIsMenu").onInterface(I).withGetter([] { return false; });
        o.registerProperty("Menu").onInterface(I).withGetter(
            [] { return sdbus::ObjectPath(kMenuPath); });
        // Every command is in the menu; clicks and scrolling on the icon do nothing.
        o.registerMethod("Activate")
            .onInterface(I)
            .withInputParamNames("x", "y")
            .implementedAs([](int32_t, int32_t) {});
        o.registerMethod("SecondaryActivate")
            .onInterface(I)
            .withInputParamNames("x", "y")
            .implementedAs([](int32_t, int32_t) {});
        o.registerMethod("ContextMenu")
            .onInterface(I)
            .withInputParamNames("x", "y")
            .implementedAs([](int32_t, int32_t) {});
        o.registerMethod("Scroll")
            .onInterface(I)
            .withInputParamNames("delta", "orientation")
            .implementedAs([](int32_t, const std::string&) {});
        for (const char* name :
             {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
            o.registerSignal(name).onInterface(I);
        }
        // Only NewStatus carries a value. On the other signals, hosts read the property again.
        o.registerSignal("NewStatus").onInterface(I).withParameters<std::string>("status");
        o.finishRegistration();
    }

    void export_menu() {
        menu_ = sdbus::createObject(*connection_, kMenuPath);
        auto& o = *menu_;
        const std::string I = kMenuInterface;
        o.registerProperty("Version").onInterface(I).withGetter([] { return uint32_t{3}; });
        o.registerProperty("TextDirection").onInterface(I).withGetter([] {
            return std::string("ltr");
        });
        o.registerProperty("Status").onInterface(I).withGetter(
            [] { return std::string("normal"); });
        o.registerProperty("IconThemePath").onInterface(I).withGetter([] {
            return std::vector<std::string>();
        });
        o.registerMethod("GetLayout")
            .onInterface(I)
            .withInputParamNames("parentId", "recursionDepth", "propertyNames")
            .withOutputParamNames("revision", "layout")
            .implementedAs(
                [this](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
                    // Returns the current revision together with the subtree under parentId. An
                    // unknown parent throws through node_at.
                    return std::make_tuple(revision_, layout(parent, depth, names));
                });
        o.registerMethod("GetGroupProperties")
            .onInterface(I)
            .withInputParamNames("ids", "propertyNames")
            .withOutputParamNames("properties")
            .implementedAs(
                [this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
                    // Unknown ids are skipped instead of failing the call, and an empty id list
                    // means every item.
                    return group_properties(ids, names);
                });
        o.registerMethod("GetProperty")
            .onInterface(I)
            .withInputParamNames("id", "name")
            .withOutputParamNames("value")
            .implementedAs([this](int32_t id, const std::string& name) {
                // Fails both for an unknown id and for a property the item lacks, such as
                // toggle-state on a standard item.
                const Props& props = node_at(id).props;
                auto it = props.find(name);
                if (it == props.end()) {
                    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                       fmt::format("menu item {} has no property {}", id, name));
                }
                return dbus_value(it->second);
            });
        o.registerMethod("Event")
            .onInterface(I)
            .withInputParamNames("id", "eventId", "data", "timestamp")
            .implementedAs(
                [this](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) {
                    // Only an unknown id is an error. Events other than "clicked", or clicks on
                    // items without a command, are accepted and ignored.
                    if (!on_event(id, event))
                        throw unknown_item(id);
                });
        o.registerMethod("EventGroup")
            .onInterface(I)
            .withInputParamNames("events")
            .withOutputParamNames("idErrors")
            .implementedAs([this](const std::vector<DbusEvent>& events) {
                std::vector<int32_t> errors;
                for (const DbusEvent& e : events) {
                    if (!on_event(std::get<0>(e), std::get<1>(e)))
                        errors.push_back(std::get<0>(e));
                }
                // Returns the unknown ids. The call fails only when every event named an unknown
                // item; an empty list returns an empty result.
                if (!events.empty() && errors.size() == events.size()) {
                    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                       "none of the menu items exists");
                }
                return errors;
            });
        o.registerMethod("AboutToShow")
            .onInterface(I)
            .withInputParamNames("id")
            .withOutputParamNames("needUpdate")
            .implementedAs([this](int32_t id) {
                (void)node_at(id);
                // Checks that the id exists by throwing through node_at. It never asks for an
                // update, because changes are pushed by signals from refresh.
                return false;
            });
        o.registerMethod("AboutToShowGroup")
            .onInterface(I)
            .withInputParamNames("ids")
            .withOutputParamNames("updatesNeeded", "idErrors")
            .implementedAs([this](const std::vector<int32_t>& ids) {
                std::vector<int32_t> errors;
                for (int32_t id : ids) {
                    if (!has_node(id))
                        errors.push_back(id);
                }
                // Never asks for updates and reports only the ids that are not in the menu.
                return std::make_tuple(std::vector<int32_t>(), errors);
            });
        o.registerSignal("ItemsPropertiesUpdated")
            .onInterface(I)
            .withParameters<std::vector<DbusItemProps>, std::vector<DbusRemovedProps>>(
                "updatedProps", "removedProps");
        o.registerSignal("LayoutUpdated")
            .onInterface(I)
            .withParameters<uint32_t, int32_t>("revision", "parent");
        o.registerSignal("ItemActivationRequested")
            .onInterface(I)
            .withParameters<int32_t, uint32_t>("id", "timestamp");
        o.finishRegistration();
    }

    Status register_with_watcher() {
        try {
            watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
            watcher_->callMethod("RegisterStatusNotifierItem")
                .onInterface(kWatcherName)
                .withTimeout(kWatcherTimeout)
                .withArguments(name_);
            bool host = false;
            // Read after registering. A false answer returns kWontShowText before the owner watch
            // is installed.
            host =
                watcher_->getProperty("IsStatusNotifierHostRegistered").onInterface(kWatcherName);
            if (!host)
                return Error(kWontShowText);
            // Registers anew whenever a watcher takes the name, so the icon survives a restart
            // of the panel.
            watch_slot_ = connection_->addMatch(
                fmt::format("type='signal',sender='org.freedesktop.DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                            "arg0='{}'",
                            kWatcherName),
                [this](sdbus::Message& msg) { on_watcher_owner(msg); });
        } catch (const sdbus::Error& e) {
            // No watcher at all means nobody would show the item.
            if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
                return Error(kWontShowText);
            }
            return Error(fmt::format("failed to register to the StatusNotifierWatcher: {}",
                                     bus_error_text(e)));
        }
        return {};
    }

    // Only a new owner triggers registration; an empty new owner means the watcher released the
    // name. The call is asynchronous so the loop thread does not block on the new watcher.
    // pending_register_ holds the call, and only a failure is logged.
    void on_watcher_owner(sdbus::Message& msg) {
        std::string name, old_owner, new_owner;
        try {
            // A signal whose arguments do not read as three strings is ignored.
            msg >> name >> old_owner >> new_owner;
        } catch (const sdbus::Error&) {
            return;
        }
        if (new_owner.empty())
            return;
        pending_register_ = watcher_->callMethodAsync("RegisterStatusNotifierItem")
                                .onInterface(kWatcherName)
                                .withTimeout(kWatcherTimeout)
                                .withArguments(name_)
                                .uponReplyInvoke([](const sdbus::Error* e) {
                                    if (e) {
                                        LOG_WARN(kLog,
                                                 "failed to register to the "
                                                 "StatusNotifierWatcher: {}",
                                                 bus_error_text(*e));
                                    }
                                });
    }

    bool has_node(int32_t id) const { return pub_.menu.nodes.count(id) != 0; }

    const MenuNode& node_at(int32_t id) const {
        auto it = pub_.menu.nodes.find(id);
        if (it == pub_.menu.nodes.end())
            throw unknown_item(id);
        return it->second;
    }

    // Depth -1 means the whole subtree, 0 the node alone, and n means n levels below it. For
    // example, depth 1 at the root gives the top-level items with empty child lists.
    DbusLayout layout(int32_t id, int32_t depth, const std::vector<std::string>& names) const {
        const MenuNode& node = node_at(id);
        std::vector<sdbus::Variant> children;
        if (depth != 0) {
            for (int32_t child : node.children) {
                children.emplace_back(layout(child, depth < 0 ? -1 : depth - 1, names));
            }
        }
        return DbusLayout(id, dbus_props(node.props, names), std::move(children));
    }

    std::vector<DbusItemProps> group_properties(const std::vector<int32_t>& ids,
                                                const std::vector<std::string>& names) const {
        std::vector<DbusItemProps> out;
        auto add = [&](int32_t id) {
            if (has_node(id))
                out.emplace_back(id, dbus_props(node_at(id).props, names));
        };
        if (ids.empty()) {
            for (const auto& entry : pub_.menu.nodes) add(entry.first);
        } else {
            for (int32_t id : ids) add(id);
        }
        return out;
    }

    // The action of the item the host showed: runs on this thread with the state's lock held.
    // An id that is no longer in the menu does nothing.
    bool on_event(int32_t id, const std::string& event) {
        // Returns false only for an unknown id. on_command runs with the state mutex held, so it
        // must not call the update functions, which lock the same non-recursive mutex.
        if (!has_node(id))
            return false;
        const MenuNode& node = node_at(id);
        if (event == "clicked" && node.command) {
            std::lock_guard lock(core_->mutex);
            menu_item_activate(*node.command, core_->state);
        }
        return true;
    }

    void loop() {
        for (;;) {
            // Handles every queued request before sleeping, and checks for shutdown after each one
            // so a long queue does not delay it.
            while (connection_->processPendingRequest()) {
                if (core_->shutdown_requested.load())
                    return;
            }
            if (core_->shutdown_requested.load())
                return;
            const auto poll_data = connection_->getEventLoopPollData();
            pollfd fds[2] = {{poll_data.fd, poll_data.events, 0},
                             {core_->wake_fd.get(), POLLIN, 0}};
            // Waits on both the bus fd and the wake fd, with the bus's own timeout. EINTR just
            // goes round again; any other poll error ends the loop.
            const int r = ::poll(fds, 2, poll_data.getPollTimeout());
            if (r < 0 && errno != EINTR) {
                LOG_WARN(kLog, "tray: poll: {}", std::system_category().message(errno));
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(core_->wake_fd.get(), &count, sizeof count);
                // Checked before refresh, so a shutdown wake emits no signals.
                if (core_->shutdown_requested.load())
                    return;
                refresh();
            }
        }
    }

    // Reads everything anew from the state and tells the host what differs.
    void refresh() {
        // Only the publication happens under the lock. The diffing and emitting afterwards leave
        // the state free for the update functions.
        Published next = [&] {
            std::lock_guard lock(core_->mutex);
            return publish(core_->state, ids_);
        }();
        // The old publication is kept only to compare it with the new one.
        const Published prev = std::exchange(pub_, std::move(next));
        auto& o = *item_;
        if (prev.title != pub_.title)
            o.emitSignal("NewTitle").onInterface(kItemInterface);
        if (prev.icon != pub_.icon)
            o.emitSignal("NewIcon").onInterface(kItemInterface);
        if (prev.tool_tip != pub_.tool_tip)
            o.emitSignal("NewToolTip").onInterface(kItemInterface);
        if (prev.status != pub_.status) {
            o.emitSignal("NewStatus").onInterface(kItemInterface).withArguments(pub_.status);
        }
        announce_menu(prev.menu);
    }

    void announce_menu(const FlatMenu& prev) {
        const FlatMenu& cur = pub_.menu;
        // On a shape change, hosts get a new revision and re-read the layout from the root, with
        // no per-item properties sent.
        if (!same_layout(prev, cur)) {
            ++revision_;
            menu_->emitSignal("LayoutUpdated")
                .onInterface(kMenuInterface)
                .withArguments(revision_, int32_t{0});
            return;
        }
        std::vector<DbusItemProps> updated;
        std::vector<DbusRemovedProps> removed;
        for (const auto& [id, node] : cur.nodes) {
            // same_layout passed, so both menus hold the same ids and at cannot throw.
            const Props& a = prev.nodes.at(id).props;
            const Props& b = node.props;
            if (a == b)
                continue;
            DbusProps changed;
            // Ticking another fps item, for example, reports toggle-state changing to 1 on the new
            // item and to 0 on the old one, both in updated.
            for (const auto& [key, value] : b) {
                auto it = a.find(key);
                if (it == a.end() || it->second != value)
                    changed.emplace(key, dbus_value(value));
            }
            std::vector<std::string> gone;
            for (const auto& [key, value] : a) {
                if (!b.contains(key))
                    gone.push_back(key);
            }
            if (!changed.empty())
                updated.emplace_back(id, std::move(changed));
            if (!gone.empty())
                removed.emplace_back(id, std::move(gone));
        }
        // A refresh that changed nothing in the menu emits no menu signal.
        if (updated.empty() && removed.empty())
            return;
        menu_->emitSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuInterface)
            .withArguments(updated, removed);
    }

    std::shared_ptr<TrayCore> core_;
    Published pub_;
    MenuIds ids_;
    // Returned by GetLayout and raised on each layout change.
    uint32_t revision_ = 1;
    std::string name_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> item_;
    std::unique_ptr<sdbus::IObject> menu_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    // Keeps the NameOwnerChanged match alive. It is reset first in the destructor.
    sdbus::Slot watch_slot_;
    sdbus::PendingAsyncCall pending_register_;
};

// Writes to stderr and ends the process at once with status 101; _Exit runs no destructors or
// atexit handlers.
[[noreturn]] void spawn_failed(const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

// A weak pointer, so a handle does not keep the core alive. After the thread ends and drops its
// copy, lock yields null.
TrayHandle::TrayHandle(std::weak_ptr<tray_detail::TrayCore> core, std::string bus_name)
    : core_(std::move(core)), bus_name_(std::move(bus_name)) {}

bool TrayHandle::running() const {
    auto core = core_.lock();
    // False once the core is gone or the loop has ended.
    return core && !core->ended.load();
}

void TrayHandle::shutdown() {
    auto core = core_.lock();
    if (!core)
        return;
    core->shutdown_requested.store(true);
    core->wake();
    // Blocks until the loop thread has destroyed the bus. Called on the loop thread itself, for
    // example from on_command, it would wait forever. A second call returns at once because ended
    // is already true.
    core->ended.wait(false);
}

Result<TrayHandle> start_tray_service(TrayState state) {
    auto core = std::make_shared<TrayCore>();
    // Failing to create the eventfd is reported with the same "D-Bus connection error" text as a
    // bus failure.
    core->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core->wake_fd.valid()) {
        return Error(
            fmt::format("D-Bus connection error: {}", std::system_category().message(errno)));
    }
    // No other thread can reach the state yet: the first publication needs no lock.
    MenuIds ids;
    // Publishes before the state is moved into the core, while the caller's copy is still in hand.
    Published initial = publish(state, ids);
    core->state = std::move(state);
    auto bus = std::make_unique<TrayBus>(core, std::move(initial), std::move(ids));
    // On failure the bus is destroyed here, and no thread is started.
    TRY(bus->set_up());
    // Takes the name before the bus is moved into the thread.
    TrayHandle handle(core, bus->name());
    try {
        // The thread owns the bus and its own copy of the core, so the core outlives every handle
        // until the loop ends.
        std::thread([core, bus = std::move(bus)]() mutable {
            bus->run();
            bus.reset();  // leaves the bus before anyone is told the loop ended
            // notify_all wakes every shutdown blocked in ended.wait.
            core->ended.store(true);
            core->ended.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        spawn_failed(e);
    }
    return handle;
}

namespace {

// The shared steps of the updates: nothing once the service ended; change under the lock, then
// wake the loop without waiting for it.
template <typename Change>
void update_tray(const TrayHandle& tray, Change&& change) {
    // Does nothing once the core is gone or the loop has ended.
    auto core = tray.core();
    if (!core || core->ended.load())
        return;
    {
        std::lock_guard lock(core->mutex);
        change(core->state);
    }
    core->wake();
}

}  // namespace

void update_tray_tooltip(const TrayHandle& tray, std::string text) {
    update_tray(tray, [&](TrayState& s) { s.tooltip = std::move(text); });
}

void update_tray_recording(const TrayHandle& tray, bool recording) {
    update_tray(tray, [&](TrayState& s) {
        s.recording = recording;
        // Redrawn together with the flag, so the icon always matches recording.
        s.icon = draw_tray_icon(recording);
    });
}

void update_tray_config(const TrayHandle& tray, Config config, std::vector<std::string> devices) {
    update_tray(tray, [&](TrayState& s) {
        s.config = std::move(config);
        // Configuration and device list are replaced together under one lock, so the loop never
        // publishes one without the other.
        s.devices = std::move(devices);
    });
}

}  // namespace morvish
