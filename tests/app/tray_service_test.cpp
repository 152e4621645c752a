// The tray service against a real tray host (xfce4-panel with its status tray plugin): the
// item and menu read back over D-Bus, change signals after updates, item actions, shut-down,
// and a real right click on the icon under the test display.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "app/desktop_services.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "support/support.hpp"
#include "support/tray_outline.hpp"

using namespace morvish;
using namespace morvish::test;
using namespace std::chrono_literals;

namespace {

// Interface names of the tray item, its menu and the host's watcher on the bus.
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using Tip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Event = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;
using ItemProps = sdbus::Struct<int32_t, Props>;
using RemovedProps = sdbus::Struct<int32_t, std::vector<std::string>>;

// A signal of the item or the menu, with the arguments of the menu's two signals read out.
struct Signal {
    std::string member;
    // revision and parent are read only for LayoutUpdated, updated and removed only for
    // ItemsPropertiesUpdated; other signals keep these defaults.
    uint32_t revision = 0;
    int32_t parent = -1;
    std::vector<ItemProps> updated;
    std::vector<RemovedProps> removed;
};

// Throws when the variable is unset or empty, so a missing session setup stops the test with the
// variable's name.
std::string env_or_die(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) + " is not set");
    return v;
}

std::string panel_dir() {
    return env_or_die("MORVISH_SESSION_DIR") + "/panel-tray";
}

ProcessResult panel(const std::string& command) {
    // Runs the peers/panel helper with the command and the panel's own folder.
    return run_process({env_or_die("MORVISH_TEST_ENV_DIR") + "/peers/panel", command, panel_dir()});
}

// The host runs for the whole test program; it is the session bus's StatusNotifierWatcher.
class PanelEnvironment : public ::testing::Environment {
  public:
    // Starts the panel once before any test; a non-zero exit fails setup with the helper's error
    // output.
    void SetUp() override {
        auto r = panel("start");
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    void TearDown() override { panel("stop"); }
};
// Registered during static initialisation so Google Test runs it around all tests; Google Test
// takes ownership of the object.
const auto* const kPanel = ::testing::AddGlobalTestEnvironment(new PanelEnvironment);

// A D-Bus client on a connection of its own, without threads: calls and recorded signals are
// processed when the test pumps.
class BusClient {
  public:
    // A session bus connection of this client's own, separate from the service's.
    BusClient() : conn_(sdbus::createSessionBusConnection()) {}
    // Releases the match slot and both proxies before the connection they were made on.
    ~BusClient() {
        slot_.reset();
        item_.reset();
        menu_.reset();
    }

    void attach(const std::string& name) {
        // The item and menu objects sit at fixed paths under the service's bus name.
        item_ = sdbus::createProxy(*conn_, name, "/StatusNotifierItem");
        menu_ = sdbus::createProxy(*conn_, name, "/MenuBar");
        // Every signal from that name is recorded in arrival order, but only while the test pumps.
        slot_ = conn_->addMatch("type='signal',sender='" + name + "'",
                                [this](sdbus::Message& m) { record(m); });
    }

    sdbus::IProxy& item() { return *item_; }
    sdbus::IProxy& menu() { return *menu_; }
    sdbus::IConnection& connection() { return *conn_; }

    void pump_for(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        for (;;) {
            // Handles every message already queued before waiting again.
            while (conn_->processPendingRequest()) {
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return;
            auto pd = conn_->getEventLoopPollData();
            pollfd fd{pd.fd, pd.events, 0};
            int timeout = pd.getPollTimeout();
            // A negative timeout means sd-bus sets no deadline; either way the wait is capped at
            // the time left, so pumping never overshoots its end.
            if (timeout < 0 || timeout > left.count())
                timeout = static_cast<int>(left.count());
            ::poll(&fd, 1, timeout);
        }
    }

    // Waits for the next signal of that name and takes it and everything before it.
    std::optional<Signal> wait_signal(const std::string& member,
                                      std::chrono::milliseconds timeout = 5000ms) {
        // The recorded signals are searched oldest first; on a match the signal and all earlier
        // ones are removed and their names kept in taken_, otherwise it pumps in 20 ms steps until
        // the deadline, leaving the queue untouched on timeout.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t i = 0; i < signals_.size(); ++i) {
                if (signals_[i].member == member) {
                    Signal m = signals_[i];
                    taken_.clear();
                    for (size_t k = 0; k <= i; ++k) taken_.push_back(signals_[k].member);
                    signals_.erase(signals_.begin(), signals_.begin() + static_cast<long>(i) + 1);
                    return m;
                }
            }
            if (std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            pump_for(20ms);
        }
    }

    // The names of the signals the last successful wait took, the awaited one last.
    const std::vector<std::string>& taken() const { return taken_; }

    // Names of the signals still queued, oldest first.
    std::vector<std::string> signal_names() {
        std::vector<std::string> out;
        for (auto& m : signals_) out.push_back(m.member);
        return out;
    }
    void clear_signals() { signals_.clear(); }

    // Depth -1 asks for every level and an empty property list for all properties; the revision is
    // stored only when a pointer is given.
    Layout layout(uint32_t* revision = nullptr, int32_t parent = 0, int32_t depth = -1) {
        uint32_t rev = 0;
        Layout l;
        menu()
            .callMethod("GetLayout")
            .onInterface(kMenu)
            .withArguments(parent, depth, std::vector<std::string>{})
            .storeResultsTo(rev, l);
        if (revision)
            *revision = rev;
        return l;
    }

  private:
    void record(sdbus::Message& m) {
        Signal sig;
        sig.member = m.getMemberName();
        // The two menu signals' arguments are read here, while the message is still being
        // delivered.
        if (sig.member == "LayoutUpdated")
            m >> sig.revision >> sig.parent;
        if (sig.member == "ItemsPropertiesUpdated")
            m >> sig.updated >> sig.removed;
        signals_.push_back(std::move(sig));
    }

    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> item_;
    std::unique_ptr<sdbus::IProxy> menu_;
    sdbus::Slot slot_;
    std::vector<Signal> signals_;
    std::vector<std::string> taken_;
};

// A missing property reads as an empty string, so absent keys compare like empty values.
std::string prop_string(const Props& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second.get<std::string>();
}

// The menu as the host reads it, one line per item like the menu model's own outline.
std::string outline(const std::vector<sdbus::Variant>& children, const std::string& indent = "") {
    std::string out;
    for (const sdbus::Variant& v : children) {
        // Each child arrives as a variant wrapping its own id, properties and children.
        const Layout node = v.get<Layout>();
        const Props& p = std::get<1>(node);
        if (prop_string(p, "type") == "separator") {
            out += indent + "---\n";
            continue;
        }
        const std::string label = prop_string(p, "label");
        if (prop_string(p, "toggle-type") == "checkmark") {
            // A toggle-state of 1 means ticked.
            out += indent + (p.at("toggle-state").get<int32_t>() == 1 ? "[x] " : "[ ] ") + label +
                   "\n";
        } else if (prop_string(p, "children-display") == "submenu") {
            out += indent + label + " >\n" + outline(std::get<2>(node), indent + "  ");
        } else {
            out += indent + label + "\n";
        }
    }
    return out;
}

// The part of the outline under one top-level submenu.
std::string submenu_outline(const Layout& root, const std::string& label) {
    for (const sdbus::Variant& v : std::get<2>(root)) {
        const Layout node = v.get<Layout>();
        if (prop_string(std::get<1>(node), "label") == label)
            return outline(std::get<2>(node));
    }
    // The missing label shows up in the failure message instead of matching an empty outline.
    return "(no " + label + ")";
}

// The id of the item reached by following labels from the root.
int32_t item_id(const Layout& root, const std::vector<std::string>& path) {
    // Each step copies the matched child into `found` and points `node` at it; an empty path gives
    // the root's id, 0, and any label missing at its level gives -1.
    const Layout* node = &root;
    Layout found;
    for (const std::string& label : path) {
        bool hit = false;
        for (const sdbus::Variant& v : std::get<2>(*node)) {
            Layout child = v.get<Layout>();
            if (prop_string(std::get<1>(child), "label") == label) {
                found = std::move(child);
                hit = true;
                break;
            }
        }
        if (!hit)
            return -1;
        node = &found;
    }
    return std::get<0>(*node);
}

TrayState fresh_state(AppSender tx) {
    TrayState s;
    s.icon = draw_tray_icon(false);
    s.on_command = [tx = std::move(tx)](TrayCommand c) { send_tray_command(tx, std::move(c)); };
    return s;
}

// Gives nullopt on timeout and also when the next message is not a tray command.
std::optional<TrayCommand> next_command(AppReceiver& rx, std::chrono::milliseconds timeout) {
    auto m = rx.recv_timeout(timeout);
    if (!m)
        return std::nullopt;
    auto* t = m->get_if<AppMessage::Tray>();
    if (!t)
        return std::nullopt;
    return t->command;
}

std::vector<std::string> registered_items(BusClient& bus) {
    auto watcher = sdbus::createProxy(bus.connection(), kWatcher, "/StatusNotifierWatcher");
    // Read from the host's watcher, which lists every item registered with it.
    return watcher->getProperty("RegisteredStatusNotifierItems").onInterface(kWatcher);
}

bool is_registered(BusClient& bus, const std::string& name) {
    for (const std::string& s : registered_items(bus)) {
        // A prefix match also accepts entries that carry more text after the bus name.
        if (s.rfind(name, 0) == 0)
            return true;
    }
    return false;
}

bool name_has_owner(BusClient& bus, const std::string& name) {
    auto dbus =
        sdbus::createProxy(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    // Asks the bus daemon itself whether any connection still owns the name.
    dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

class TrayService : public ::testing::Test {
  protected:
    // Each test starts a fresh service whose state sends commands to rx_, then attaches the client
    // to the service's bus name.
    void SetUp() override {
        auto [tx, rx] = make_app_channel();
        rx_ = std::move(rx);
        auto handle = start_tray_service(fresh_state(std::move(tx)));
        ASSERT_TRUE(handle) << handle.error().to_string();
        tray_ = std::move(handle).value();
        bus_.attach(tray_.bus_name());
    }
    // Tests that shut down early lead to a second shutdown here; the shutdown test shows that a
    // repeated call does nothing.
    void TearDown() override { tray_.shutdown(); }

    AppReceiver rx_;
    TrayHandle tray_;
    BusClient bus_;
};

}  // namespace

TEST_F(TrayService, RegistersAndPublishesItem) {
    EXPECT_TRUE(wait_until([&] { return is_registered(bus_, tray_.bus_name()); }, 5000ms));
    // The bus name begins with the item interface, this process id and a further dash.
    EXPECT_EQ(tray_.bus_name().rfind(fmt::format("org.kde.StatusNotifierItem-{}-", ::getpid()), 0),
              0u);

    auto get = [&](const char* name) { return bus_.item().getProperty(name).onInterface(kItem); };
    EXPECT_EQ(get("Id").get<std::string>(), "morvish");
    EXPECT_EQ(get("Title").get<std::string>(), "morvish");
    EXPECT_EQ(get("Status").get<std::string>(), "Active");
    EXPECT_EQ(get("Category").get<std::string>(), "ApplicationStatus");
    EXPECT_EQ(get("IconName").get<std::string>(), "");
    EXPECT_FALSE(get("ItemIsMenu").get<bool>());
    EXPECT_EQ(get("Menu").get<sdbus::ObjectPath>(), "/MenuBar");
    // The menu reports dbusmenu protocol version 3.
    EXPECT_EQ(bus_.menu().getProperty("Version").onInterface(kMenu).get<uint32_t>(), 3u);

    const auto pixmaps = get("IconPixmap").get<std::vector<Pixmap>>();
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(std::get<0>(pixmaps[0]), 32);
    EXPECT_EQ(std::get<1>(pixmaps[0]), 32);
    const auto& data = std::get<2>(pixmaps[0]);
    ASSERT_EQ(data.size(), 4096u);
    // The first pixel is a transparent corner of the idle icon: alpha 0, then grey.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4),
              (std::vector<uint8_t>{0, 128, 128, 128}));

    const Layout root = bus_.layout();
    EXPECT_EQ(std::get<0>(root), 0);
    EXPECT_EQ(std::get<2>(root).size(), 18u);
    EXPECT_EQ(outline(std::get<2>(root)), morvish::test::default_menu_outline());

    // Hosts built on libdbusmenu ask for a list of properties and a limited depth.
    uint32_t rev = 0;
    // Depth 1 with only "label" requested trims both the properties and the tree.
    Layout shallow;
    bus_.menu()
        .callMethod("GetLayout")
        .onInterface(kMenu)
        .withArguments(int32_t{0}, int32_t{1}, std::vector<std::string>{"label"})
        .storeResultsTo(rev, shallow);
    ASSERT_EQ(std::get<2>(shallow).size(), 18u);
    // Index 4 is the backlog length submenu.
    const Layout backlog = std::get<2>(shallow)[4].get<Layout>();
    EXPECT_EQ(std::get<1>(backlog).size(), 1u);  // only the label
    EXPECT_TRUE(std::get<2>(backlog).empty());   // no grandchildren at depth 1
    const int32_t id = std::get<0>(backlog);
    // Id 9999 names no item and is left out of the answer, so one result comes back.
    std::vector<sdbus::Struct<int32_t, Props>> group;
    bus_.menu()
        .callMethod("GetGroupProperties")
        .onInterface(kMenu)
        .withArguments(std::vector<int32_t>{id, 9999}, std::vector<std::string>{})
        .storeResultsTo(group);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(prop_string(std::get<1>(group[0]), "children-display"), "submenu");
    // A layout asked for under an unknown parent fails as a D-Bus error.
    EXPECT_THROW(bus_.layout(nullptr, 9999), sdbus::Error);
}

TEST_F(TrayService, MenuFollowsPushedConfiguration) {
    struct Case {
        const char* name;
        void (*edit)(Config&);
        std::vector<std::string> devices;
        const char* submenu;
        const char* expected;
    };
    const std::vector<std::string> devs = {"Built-in Audio", "Headset (Usb)", "USB Mic"};
    const Case cases[] = {
        {"backlog 10",
         [](Config& c) { c.backlog.seconds = 10; },
         {},
         "Short clip length",
         "[ ] 10 seconds\n"},
        {"backlog 45",
         [](Config& c) { c.backlog.seconds = 45; },
         {},
         "Short clip length",
         "[ ] 10 seconds\n[ ] 15 seconds\n[x] 30 seconds\n[ ] 45 seconds\n"},
        {"backlog 90",
         [](Config& c) { c.backlog.seconds = 90; },
         {},
         "Backlog length",
         "[ ] 30 seconds\n[ ] 1 minute\n[ ] 2 minutes\n[ ] 3 minutes\n[ ] 4 minutes\n"
         "[ ] 5 minutes\n"},
        {"1920x1200",
         [](Config& c) {
             c.video.width = 1920;
             c.video.height = 1200;
         },
         {},
         "Resolution",
         "[ ] Monitor size\n[ ] 3840x2160\n[ ] 2560x1440\n[ ] 1920x1080\n[ ] 1280x720\n"},
        {"usb", [](Config& c) { c.audio.mic_device = "usb"; }, devs, "Microphone",
         "[ ] Off\n[ ] Default device\n---\n[ ] Built-in Audio\n[x] Headset (Usb)\n"
         "[ ] USB Mic\n---\nNoise reduction >\n  [ ] Off\n  [x] Low\n  [ ] Medium\n"
         "  [ ] High\n  [ ] Maximum\n"},
        {"usb, one device",
         [](Config& c) { c.audio.mic_device = "usb"; },
         {"USB Mic"},
         "Microphone",
         "[ ] Off\n[ ] Default device\n---\n[x] USB Mic\n---\nNoise reduction >\n  [ ] Off\n"
         "  [x] Low\n  [ ] Medium\n  [ ] High\n  [ ] Maximum\n"},
        {"usb, none matches",
         [](Config& c) { c.audio.mic_device = "usb"; },
         {"Built-in Audio"},
         "Microphone",
         "[ ] Off\n[ ] Default device\n---\n[ ] Built-in Audio\n---\nNoise reduction >\n"
         "  [ ] Off\n  [x] Low\n  [ ] Medium\n  [ ] High\n  [ ] Maximum\n"},
        {"mic off",
         [](Config& c) {
             c.audio.mic = false;
             c.audio.mic_device = "usb";
         },
         devs, "Microphone",
         "[x] Off\n[ ] Default device\n---\n[ ] Built-in Audio\n[ ] Headset (Usb)\n"
         "[ ] USB Mic\n---\nNoise reduction >\n  [ ] Off\n  [x] Low\n  [ ] Medium\n"
         "  [ ] High\n  [ ] Maximum\n"},
        // An underscore would otherwise turn into an access key in the host's menu.
        {"underscore",
         [](Config&) {},
         {"Mic_1"},
         "Microphone",
         "[ ] Off\n[x] Default device\n---\n[ ] Mic__1\n---\nNoise reduction >\n"
         "  [ ] Off\n  [x] Low\n  [ ] Medium\n  [ ] High\n  [ ] Maximum\n"},
    };
    // Each case pushes a configuration and device list, then reads the layout again every 10 ms of
    // pumping until the submenu matches or 3 s pass.
    for (const Case& c : cases) {
        Config config = default_config();
        c.edit(config);
        update_tray_config(tray_, config, c.devices);
        std::string got;
        const bool ok = wait_until(
            [&] {
                bus_.pump_for(10ms);
                got = submenu_outline(bus_.layout(), c.submenu);
                return got == c.expected;
            },
            3000ms);
        EXPECT_TRUE(ok) << c.name << ":\n" << got;
        // Top-level items stay eighteen whatever devices or settings are pushed.
        EXPECT_EQ(std::get<2>(bus_.layout()).size(), 18u) << c.name;
    }
    Config sixty = default_config();
    sixty.backlog.short_clip_length = 60;
    update_tray_config(tray_, sixty, {});
    std::string label;
    EXPECT_TRUE(wait_until(
        [&] {
            bus_.pump_for(10ms);
            // Outlines only the second top-level item, the short-clip save entry.
            label = outline({std::get<2>(bus_.layout())[1]});
            return label == "Save last 1 minute\n";
        },
        3000ms))
        << label;
}

TEST_F(TrayService, UpdatesSignalOnlyWhatChanged) {
    // The icon: NewIcon, then red bytes while recording.
    update_tray_recording(tray_, true);
    // Switching to recording announces NewIcon before the new pixmap is read.
    ASSERT_TRUE(bus_.wait_signal("NewIcon"));
    auto pixmaps =
        bus_.item().getProperty("IconPixmap").onInterface(kItem).get<std::vector<Pixmap>>();
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(
        std::vector<uint8_t>(std::get<2>(pixmaps[0]).begin(), std::get<2>(pixmaps[0]).begin() + 4),
        (std::vector<uint8_t>{0, 224, 40, 40}));

    // The tool tip.
    update_tray_tooltip(tray_, "morvish: recording\nMemory: 12 MB");
    ASSERT_TRUE(bus_.wait_signal("NewToolTip"));
    const Tip tip = bus_.item().getProperty("ToolTip").onInterface(kItem);
    EXPECT_EQ(std::get<0>(tip), "");
    EXPECT_TRUE(std::get<1>(tip).empty());
    EXPECT_EQ(std::get<2>(tip), "morvish: recording\nMemory: 12 MB");
    EXPECT_EQ(std::get<3>(tip), "");

    // Unchanged values announce nothing; a changed tool tip afterwards is the sync point.
    bus_.pump_for(50ms);
    // The pump before this lets earlier signals arrive, so clearing removes them and they cannot
    // pass for signals of the repeats.
    bus_.clear_signals();
    update_tray_recording(tray_, true);
    update_tray_tooltip(tray_, "morvish: recording\nMemory: 12 MB");
    update_tray_config(tray_, default_config(), {});
    update_tray_tooltip(tray_, "morvish: recording\nMemory: 13 MB");
    ASSERT_TRUE(bus_.wait_signal("NewToolTip"));
    // The three repeated updates sent nothing: the changed tool tip was the only signal taken.
    EXPECT_EQ(bus_.taken(), std::vector<std::string>{"NewToolTip"});
    bus_.pump_for(100ms);
    // Nor did anything follow it within 100 ms.
    EXPECT_EQ(bus_.signal_names(), std::vector<std::string>{});

    // Only ticks move: a property update naming the two frame-rate items.
    uint32_t rev_before = 0;
    // fps 30 moves the tick from the default 60, which shows as a change of toggle-state on both
    // items.
    const Layout before = bus_.layout(&rev_before);
    Config config = default_config();
    config.video.fps = 30;
    update_tray_config(tray_, config, {});
    auto props = bus_.wait_signal("ItemsPropertiesUpdated");
    ASSERT_TRUE(props);
    std::map<int32_t, int32_t> states;
    for (auto& u : props->updated)
        states[std::get<0>(u)] = std::get<1>(u).at("toggle-state").get<int32_t>();
    // 30 fps becomes ticked, 1, and 60 fps unticked, 0; no other item is named.
    EXPECT_EQ(states, (std::map<int32_t, int32_t>{{item_id(before, {"Frame rate", "30 fps"}), 1},
                                                  {item_id(before, {"Frame rate", "60 fps"}), 0}}));
    EXPECT_TRUE(props->removed.empty());
    uint32_t rev_same = 0;
    bus_.layout(&rev_same);
    // Property changes leave the layout revision where it was.
    EXPECT_EQ(rev_same, rev_before);

    // Items come and go: a new layout with a new revision.
    config.backlog.seconds = 10;
    // A backlog of 10 shrinks the short clip list, so items go and the whole layout is announced
    // from the root, 0, with a higher revision.
    update_tray_config(tray_, config, {});
    auto layout = bus_.wait_signal("LayoutUpdated");
    ASSERT_TRUE(layout);
    EXPECT_GT(layout->revision, rev_before);
    EXPECT_EQ(layout->parent, 0);
    uint32_t rev_now = 0;
    bus_.layout(&rev_now);
    EXPECT_EQ(rev_now, layout->revision);

    // Two quick changes: the last one stands.
    update_tray_recording(tray_, true);
    update_tray_recording(tray_, false);
    EXPECT_TRUE(wait_until(
        [&] {
            bus_.pump_for(10ms);
            auto p =
                bus_.item().getProperty("IconPixmap").onInterface(kItem).get<std::vector<Pixmap>>();
            // Byte 1 of the first pixel is red: 128 again means the idle icon stands after the two
            // quick updates.
            return std::get<2>(p[0])[1] == 128;
        },
        3000ms));
}

TEST_F(TrayService, MenuEventsRunTheItemActions) {
    const Layout root = bus_.layout();
    const int32_t save = item_id(root, {"Save clip"});
    const int32_t five_min = item_id(root, {"Backlog length", "5 minutes"});
    const int32_t max_nr = item_id(root, {"Microphone", "Noise reduction", "Maximum"});
    const int32_t quit = item_id(root, {"Quit"});
    const int32_t backlog = item_id(root, {"Backlog length"});
    ASSERT_GT(save, 0);
    ASSERT_GT(five_min, 0);

    auto event_group = [&](std::vector<Event> events) {
        std::vector<int32_t> errors;
        bus_.menu()
            .callMethod("EventGroup")
            .onInterface(kMenu)
            .withArguments(events)
            .storeResultsTo(errors);
        return errors;
    };
    // Click events carry a zero int32 as their data.
    const sdbus::Variant none{int32_t{0}};
    // The way libdbusmenu hosts click, unknown ids reported back.
    EXPECT_EQ(event_group({{save, "clicked", none, 0u}, {9999, "clicked", none, 0u}}),
              std::vector<int32_t>{9999});
    // The known id in the group still ran even though another id was unknown.
    EXPECT_EQ(next_command(rx_, 3s), TrayCommand(TrayCommand::SaveClip{false}));
    // Both known ids run, in group order, and no id is reported back.
    EXPECT_EQ(event_group({{five_min, "clicked", none, 0u}, {max_nr, "clicked", none, 0u}}),
              std::vector<int32_t>{});
    EXPECT_EQ(next_command(rx_, 3s), TrayCommand(TrayCommand::SetBacklogSeconds{300}));
    EXPECT_EQ(next_command(rx_, 3s),
              TrayCommand(TrayCommand::SetNoiseReduction{NoiseReduction::Max}));
    // Hovering, opening a submenu and clicking one do nothing.
    EXPECT_EQ(event_group({{save, "hovered", none, 0u},
                           {backlog, "opened", none, 0u},
                           {backlog, "clicked", none, 0u}}),
              std::vector<int32_t>{});
    // A group in which every id is unknown fails as a whole.
    EXPECT_THROW(event_group({{9999, "clicked", none, 0u}}), sdbus::Error);
    // The single event call.
    bus_.menu().callMethod("Event").onInterface(kMenu).withArguments(quit, std::string("clicked"),
                                                                     none, 0u);
    EXPECT_EQ(next_command(rx_, 3s), TrayCommand(TrayCommand::Quit{}));
    // Hovering, opening and the submenu click sent nothing to the controller.
    EXPECT_FALSE(rx_.try_recv());

    std::vector<int32_t> updates, errors;
    bus_.menu()
        .callMethod("AboutToShowGroup")
        .onInterface(kMenu)
        .withArguments(std::vector<int32_t>{0, backlog, 9999})
        .storeResultsTo(updates, errors);
    // AboutToShowGroup asks for no updates and reports only the unknown id.
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(errors, std::vector<int32_t>{9999});
}

// Hosts click with the ids of the layout they last read: a change in between must not turn a
// click into another item's command.
TEST_F(TrayService, ItemIdsStayWithTheirMeaningWhenTheLayoutChanges) {
    update_tray_config(tray_, default_config(), {"Mic A", "Mic B"});
    Layout before;
    ASSERT_TRUE(wait_until(
        [&] {
            bus_.pump_for(10ms);
            before = bus_.layout();
            // The device list arrives asynchronously, so the test waits until Mic B is in the
            // layout.
            return item_id(before, {"Microphone", "Mic B"}) > 0;
        },
        3000ms));
    const int32_t login = item_id(before, {"Start at login"});
    const int32_t max_nr = item_id(before, {"Microphone", "Noise reduction", "Maximum"});
    const int32_t mic_b = item_id(before, {"Microphone", "Mic B"});
    const int32_t mic_a = item_id(before, {"Microphone", "Mic A"});
    const int32_t quit = item_id(before, {"Quit"});

    // A device comes before the others and one goes: the menu grows and shifts.
    bus_.clear_signals();
    // New Mic comes before Mic B, Mic A goes and Mic C is added.
    update_tray_config(tray_, default_config(), {"New Mic", "Mic B", "Mic C"});
    ASSERT_TRUE(bus_.wait_signal("LayoutUpdated"));
    const Layout after = bus_.layout();
    EXPECT_EQ(item_id(after, {"Start at login"}), login);
    EXPECT_EQ(item_id(after, {"Microphone", "Noise reduction", "Maximum"}), max_nr);
    EXPECT_EQ(item_id(after, {"Microphone", "Mic B"}), mic_b);
    EXPECT_EQ(item_id(after, {"Quit"}), quit);
    const int32_t new_mic = item_id(after, {"Microphone", "New Mic"});
    EXPECT_NE(new_mic, mic_a);  // a new item never takes the id of one that went

    auto click = [&](int32_t id) {
        bus_.menu().callMethod("Event").onInterface(kMenu).withArguments(
            id, std::string("clicked"), sdbus::Variant(int32_t{0}), 0u);
    };
    click(login);
    EXPECT_EQ(next_command(rx_, 3s), TrayCommand(TrayCommand::ToggleStartAtLogin{}));
    click(mic_b);  // now the second device
    // Mic B keeps its id but its command now names index 1 of the new list.
    EXPECT_EQ(next_command(rx_, 3s), TrayCommand(TrayCommand::MicDevice{1}));
    // The item that went is refused and sends nothing.
    EXPECT_THROW(click(mic_a), sdbus::Error);
    // Nothing reaches the controller within 200 ms after the refused click.
    EXPECT_FALSE(rx_.recv_timeout(200ms));
}

TEST_F(TrayService, ShutdownWaitsForTheLoopAndLeavesTheBus) {
    const std::string name = tray_.bus_name();
    ASSERT_TRUE(tray_.running());
    tray_.shutdown();
    // running() is false as soon as shutdown returns, so the loop had ended by then.
    EXPECT_FALSE(tray_.running());
    // The connection is closed; the bus daemon drops its name when it reads that, which may
    // come after a question from another connection.
    EXPECT_TRUE(wait_until([&] { return !name_has_owner(bus_, name); }, 2000ms));
    // The state went with the loop, the controller's sender with it.
    EXPECT_EQ(rx_.recv_timeout(1s).error().to_string(),
              "channel is empty and sending half is closed");
    // Nothing happens through a handle to an ended service.
    update_tray_recording(tray_, true);
    // Updates and shutdown through an ended handle are ignored, as they are for a default-built
    // handle.
    update_tray_tooltip(tray_, "x");
    update_tray_config(tray_, default_config(), {"x"});
    tray_.shutdown();
    TrayHandle empty;
    update_tray_recording(empty, true);
    empty.shutdown();
    EXPECT_FALSE(empty.running());
}

TEST_F(TrayService, RegistersAgainWhenTheHostRestarts) {
    ASSERT_TRUE(wait_until([&] { return is_registered(bus_, tray_.bus_name()); }, 5000ms));
    // The service itself is not restarted; only the host goes away and comes back.
    ASSERT_EQ(panel("stop").exit_code, 0);
    auto r = panel("start");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return is_registered(bus_, tray_.bus_name()); }, 5000ms));
    EXPECT_TRUE(tray_.running());
}

// ---------------------------------------------------------------------------------------------
// On screen

namespace {

struct Screenshot {
    int width = 0, height = 0;
    std::string rgb;
    // RGB bytes row by row, three a pixel, with no padding.
    const char* at(int x, int y) const { return &rgb[static_cast<size_t>((y * width + x) * 3)]; }
};

// The root window through ImageMagick; kept as a file in the build folder when `keep` names one.
Screenshot screenshot(const std::string& keep = "") {
    // A binary PPM of the whole root window, 8 bits a channel.
    auto r = run_process({"import", "-window", "root", "-depth", "8", "ppm:-"});
    Screenshot s;
    if (r.exit_code != 0)
        return s;
    std::istringstream in(r.out);
    std::string magic;
    int maxval = 0;
    in >> magic >> s.width >> s.height >> maxval;
    // Skips the single whitespace byte after maxval; the pixel bytes follow it.
    in.get();
    s.rgb = r.out.substr(static_cast<size_t>(in.tellg()));
    // An empty screenshot, width 0, means a header that is not P6 or too few pixel bytes.
    if (magic != "P6" || s.rgb.size() < static_cast<size_t>(s.width * s.height * 3))
        return {};
    if (!keep.empty())
        run_process({"import", "-window", "root", keep});
    return s;
}

struct Box {
    // An empty box starts inverted, so the first add sets all four edges.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
    void add(int x, int y) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ++count;
    }
};

// The grey disc's pixels in the panel's strip along the top edge.
Box find_grey_disc(const Screenshot& s) {
    Box b;
    // Only the top 40 rows, where the panel lies, are searched for pixels exactly equal to the
    // idle icon's grey.
    for (int y = 0; y < std::min(40, s.height); ++y) {
        for (int x = 0; x < s.width; ++x) {
            const char* p = s.at(x, y);
            if (p[0] == '\x80' && p[1] == '\x80' && p[2] == '\x80')
                b.add(x, y);
        }
    }
    return b;
}

// Both screenshots must have the same size; the result bounds every pixel that differs at row
// `top` and below.
Box changed_below(const Screenshot& a, const Screenshot& b, int top) {
    Box box;
    for (int y = top; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (std::memcmp(a.at(x, y), b.at(x, y), 3) != 0)
                box.add(x, y);
        }
    }
    return box;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    // A failed assertion here returns only from this helper, so the test goes on after a failing
    // xdotool.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST_F(TrayService, RightClickOpensTheMenuAndSaveClipReachesTheController) {
    Screenshot panel_shot;
    Box disc;
    ASSERT_TRUE(wait_until(
        [&] {
            panel_shot = screenshot();
            disc = find_grey_disc(panel_shot);
            // At least 20 exact grey pixels count as the disc being drawn.
            return disc.count >= 20;
        },
        5000ms))
        << "no grey disc on the panel";
    screenshot("tray-panel.png");
    // The middle of the disc's bounding box is the point to click.
    const int cx = (disc.x0 + disc.x1) / 2, cy = (disc.y0 + disc.y1) / 2;

    xdotool({"mousemove", std::to_string(cx), std::to_string(cy)});
    // Button 3 is the right mouse button.
    xdotool({"click", "3"});
    Box menu;
    Screenshot opened;
    ASSERT_TRUE(wait_until(
        [&] {
            opened = screenshot();
            // Changes are counted from 4 rows below the disc, so differences in the panel strip
            // itself are not taken for the menu.
            menu = changed_below(panel_shot, opened, disc.y1 + 4);
            return menu.count > 1000 && menu.y1 - menu.y0 > 300;  // 18 rows
        },
        5000ms))
        << "no menu opened";
    // The menu's outline is already found; the pause lets it finish drawing before the screenshot
    // is saved.
    std::this_thread::sleep_for(300ms);
    screenshot("tray-menu.png");

    // "Save clip" is the first row, at the top of the menu.
    xdotool({"mousemove", std::to_string(menu.x0 + 60), std::to_string(menu.y0 + 16)});
    // Waits after moving the pointer onto the first row before the left click.
    std::this_thread::sleep_for(300ms);
    xdotool({"click", "1"});
    // The click on the first row reaches the controller as SaveClip{false}.
    EXPECT_EQ(next_command(rx_, 5s), TrayCommand(TrayCommand::SaveClip{false}));
}
