// The tray's icon, labels and menu model, computed from a tray state without any bus.
#include <gtest/gtest.h>

#include "app/desktop_services.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "support/tray_outline.hpp"

using namespace morvish;

namespace {

uint8_t alpha_at(const std::vector<uint8_t>& icon, int x, int y) {
    // The icon is 32 by 32 RGBA, four bytes a pixel, with alpha at offset 3; pixel (4, 15) reads
    // byte (15 * 32 + 4) * 4 + 3 = 1939.
    return icon[static_cast<size_t>((y * 32 + x) * 4 + 3)];
}

// One line per item: kind, label, tick; children indented.
std::string outline(const std::vector<MenuItem>& items, const std::string& indent = "") {
    std::string out;
    for (const MenuItem& it : items) {
        switch (it.kind) {
            // A separator prints "---" and goes straight on, skipping the label handling below.
            case MenuKind::Separator:
                out += indent + "---\n";
                continue;
            case MenuKind::Standard:
                out += indent + it.label + "\n";
                break;
            case MenuKind::Checkmark:
                out += indent + (it.ticked ? "[x] " : "[ ] ") + it.label + "\n";
                break;
            case MenuKind::Submenu:
                // A submenu prints its label with " >" and then its children two spaces deeper,
                // matching the text of default_menu_outline.
                out += indent + it.label + " >\n" + outline(it.children, indent + "  ");
                break;
        }
    }
    return out;
}

// The first top-level item with exactly this label; it throws when none exists, so a missing
// submenu fails the test rather than indexing an empty list.
const MenuItem& top(const std::vector<MenuItem>& menu, const std::string& label) {
    for (const MenuItem& it : menu) {
        if (it.label == label)
            return it;
    }
    throw std::runtime_error("no item " + label);
}

// Ticked checkmark items at this level only, in menu order; it does not descend into submenus.
std::vector<std::string> ticked_labels(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const MenuItem& it : items) {
        if (it.kind == MenuKind::Checkmark && it.ticked)
            out.push_back(it.label);
    }
    return out;
}

}  // namespace

TEST(TrayIcon, DiscWithSmoothEdgeOnTransparentGround) {
    for (bool recording : {false, true}) {
        const auto icon = draw_tray_icon(recording);
        // 4096 = 32 * 32 pixels * 4 bytes.
        ASSERT_EQ(icon.size(), 4096u);
        // Idle is grey 128, 128, 128; recording is 224, 40, 40.
        const uint8_t r = recording ? 224 : 128, g = recording ? 40 : 128;
        // Every pixel carries the colour, transparent corners included.
        for (size_t i = 0; i < icon.size(); i += 4) {
            ASSERT_EQ(icon[i], r);
            ASSERT_EQ(icon[i + 1], g);
            ASSERT_EQ(icon[i + 2], g);
        }
        EXPECT_EQ(alpha_at(icon, 15, 15), 255);
        EXPECT_EQ(alpha_at(icon, 0, 0), 0);
        EXPECT_EQ(alpha_at(icon, 31, 31), 0);
        // d = sqrt(11.5^2 + 0.5^2) = 11.51: partly covered, truncated (252.23 -> 252).
        EXPECT_EQ(alpha_at(icon, 4, 15), 252);
        // (27, 16) mirrors (4, 15) about the centre: its offsets are 11.5 and 0.5, the same
        // distance 11.51.
        EXPECT_EQ(alpha_at(icon, 27, 16), 252);
        EXPECT_EQ(alpha_at(icon, 3, 15), 0);  // d = 12.51
        // Offsets 10.5 and 0.5 put this pixel at d = 10.51, fully covered.
        EXPECT_EQ(alpha_at(icon, 5, 15), 255);
    }
}

TEST(TrayIcon, PixmapIsArgbInNetworkOrder) {
    const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten bytes hold two whole pixels and two spare bytes; the spare ones are dropped and each
    // pixel moves its alpha to the front.
    EXPECT_EQ(rgba_to_argb(rgba), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));

    TrayState state;
    state.icon = draw_tray_icon(true);
    const auto pixmaps = tray_icon_pixmap(state);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 32);
    EXPECT_EQ(pixmaps[0].height, 32);
    ASSERT_EQ(pixmaps[0].data.size(), 4096u);
    // The first pixel is a transparent corner: alpha 0, then the recording colour.
    EXPECT_EQ(std::vector<uint8_t>(pixmaps[0].data.begin(), pixmaps[0].data.begin() + 4),
              (std::vector<uint8_t>{0, 224, 40, 40}));
    // The centre row of the pixmap is the drawn row, reordered.
    const size_t centre = (15 * 32 + 15) * 4;
    // At the centre the opaque alpha now comes first, then red.
    EXPECT_EQ(pixmaps[0].data[centre], 255);
    EXPECT_EQ(pixmaps[0].data[centre + 1], 224);

    state.tooltip = "morvish: recording\nMemory: 12 MB";
    const ToolTip tip = tray_tool_tip(state);
    // The tool tip carries no icon name or pixmaps; the whole tooltip text is its title and its
    // description is empty.
    EXPECT_EQ(tip, (ToolTip{"", {}, "morvish: recording\nMemory: 12 MB", ""}));
    EXPECT_EQ(tray_id(), "morvish");
    EXPECT_EQ(tray_title(), "morvish");
}

TEST(TrayMenu, DurationLabels) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "0 minutes"},    {1, "1 seconds"},
        {30, "30 seconds"},  {60, "1 minute"},
        {90, "90 seconds"},  {120, "2 minutes"},
        {600, "10 minutes"}, {4294967295u, "4294967295 seconds"}};
    // Only whole minutes above zero read as minutes, 1 as singular; 0 reads "0 minutes", while 1
    // and 90 seconds stay in seconds and seconds has no singular.
    for (auto [s, label] : cases) EXPECT_EQ(duration_label(s), label) << s;
}

TEST(TrayMenu, DefaultMenuItemsAndCommands) {
    TrayState state;
    state.devices = {"Built-in Audio", "USB Headset"};
    const auto menu = tray_menu(state);
    EXPECT_EQ(outline(menu), morvish::test::default_menu_outline(state.devices));
    // Eighteen top-level items, counting separators.
    ASSERT_EQ(menu.size(), 18u);
    EXPECT_EQ(menu[9].label.size(), 17u);

    using C = TrayCommand;
    // One entry per top-level index; items without a command, such as separators and submenus,
    // hold nullopt.
    const std::vector<std::optional<TrayCommand>> top_commands = {
        C::SaveClip{false}, C::SaveClip{true},  C::OpenClipFolder{}, std::nullopt,
        std::nullopt,       std::nullopt,       std::nullopt,        std::nullopt,
        std::nullopt,       C::ChooseMonitor{}, std::nullopt,        C::ToggleStartAtLogin{},
        std::nullopt,       C::OpenConfig{},    C::ReloadConfig{},   C::RestoreDefaults{},
        std::nullopt,       C::Quit{}};
    for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].command, top_commands[i]) << i;

    // One child of each submenu stands for its builder's payload.
    EXPECT_EQ(top(menu, "Backlog length").children[5].command, C(C::SetBacklogSeconds{300}));
    // The first short length, 10 seconds, is the first child.
    EXPECT_EQ(top(menu, "Short clip length").children[0].command, C(C::SetShortClipLength{10}));
    EXPECT_EQ(top(menu, "Quality").children[1].command, C(C::SetBitrate{10}));
    // "Monitor size" carries 0 by 0 as its resolution.
    EXPECT_EQ(top(menu, "Resolution").children[0].command, C(C::SetResolution{0, 0}));
    EXPECT_EQ(top(menu, "Resolution").children[2].command, C(C::SetResolution{2560, 1440}));
    EXPECT_EQ(top(menu, "Frame rate").children[2].command, C(C::SetFps{120}));
    const auto& mic = top(menu, "Microphone").children;
    EXPECT_EQ(mic[0].command, C(C::MicOff{}));
    EXPECT_EQ(mic[1].command, C(C::MicDefault{}));
    // Devices start at index 3, after Off, Default device and a separator, so index 4 is the
    // second device, MicDevice{1}.
    EXPECT_EQ(mic[4].command, C(C::MicDevice{1}));
    // With two devices, index 5 is the second separator and index 6 the noise reduction submenu,
    // whose fifth child is Maximum.
    EXPECT_EQ(mic[6].children[4].command, C(C::SetNoiseReduction{NoiseReduction::Max}));
}

TEST(TrayMenu, ChecksFollowTheConfiguration) {
    struct Case {
        const char* name;
        void (*edit)(Config&);
        const char* submenu;
        std::vector<std::string> labels;  // the submenu's items
        std::vector<std::string> ticked;
    };
    const Case cases[] = {
        {"backlog 10 lists one short length",
         [](Config& c) {
             // Only short lengths up to the backlog are listed, so a backlog of 10 leaves the
             // single 10-second item.
             c.backlog.seconds = 10;
             c.backlog.short_clip_length = 10;
         },
         "Short clip length",
         {"10 seconds"},
         {"10 seconds"}},
        {"backlog 45 lists up to 45",
         [](Config& c) { c.backlog.seconds = 45; },
         "Short clip length",
         {"10 seconds", "15 seconds", "30 seconds", "45 seconds"},
         {"30 seconds"}},
        {"short length off the list",
         [](Config& c) { c.backlog.short_clip_length = 20; },
         "Short clip length",
         {"10 seconds", "15 seconds", "30 seconds", "45 seconds", "1 minute"},
         {}},
        {"backlog 90 ticks nothing",
         [](Config& c) { c.backlog.seconds = 90; },
         "Backlog length",
         {"30 seconds", "1 minute", "2 minutes", "3 minutes", "4 minutes", "5 minutes"},
         {}},
        {"1920x1200 ticks nothing",
         [](Config& c) {
             c.video.width = 1920;
             c.video.height = 1200;
         },
         "Resolution",
         {"Monitor size", "3840x2160", "2560x1440", "1920x1080", "1280x720"},
         {}},
        {"width alone does not match",
         [](Config& c) { c.video.width = 1920; },
         "Resolution",
         {"Monitor size", "3840x2160", "2560x1440", "1920x1080", "1280x720"},
         {}},
        {"1280x720",
         [](Config& c) {
             c.video.width = 1280;
             c.video.height = 720;
         },
         "Resolution",
         {"Monitor size", "3840x2160", "2560x1440", "1920x1080", "1280x720"},
         {"1280x720"}},
        {"bitrate 25",
         [](Config& c) { c.video.bitrate_mbit = 25; },
         "Quality",
         {"5 Mbit/s", "10 Mbit/s", "15 Mbit/s", "20 Mbit/s", "25 Mbit/s", "30 Mbit/s"},
         {"25 Mbit/s"}},
        {"fps 144 ticks nothing",
         [](Config& c) { c.video.fps = 144; },
         "Frame rate",
         {"30 fps", "60 fps", "120 fps"},
         {}},
    };
    // Each case edits a default state's configuration; every child of the named submenu must be a
    // checkmark, with the listed labels and exactly the listed ticks.
    for (const Case& c : cases) {
        TrayState state;
        c.edit(state.config);
        const auto menu = tray_menu(state);
        ASSERT_EQ(menu.size(), 18u) << c.name;
        std::vector<std::string> labels;
        for (const MenuItem& it : top(menu, c.submenu).children) {
            EXPECT_EQ(it.kind, MenuKind::Checkmark) << c.name;
            labels.push_back(it.label);
        }
        EXPECT_EQ(labels, c.labels) << c.name;
        EXPECT_EQ(ticked_labels(top(menu, c.submenu).children), c.ticked) << c.name;
    }

    TrayState state;
    state.config.backlog.short_clip_length = 60;
    state.config.general.start_with_windows = true;
    state.config.audio.mic_noise_reduction = NoiseReduction::Off;
    const auto menu = tray_menu(state);
    // The second item's label follows the short clip length through duration_label: 60 becomes "1
    // minute".
    EXPECT_EQ(menu[1].label, "Save last 1 minute");
    // Index 11 is the start-at-login checkmark, ticked from start_with_windows.
    EXPECT_TRUE(menu[11].ticked);
    // Noise reduction is the last child of the microphone submenu.
    EXPECT_EQ(ticked_labels(top(menu, "Microphone").children.back().children),
              std::vector<std::string>{"Off"});
}

TEST(TrayMenu, MicrophoneTicks) {
    const std::vector<std::string> devices = {"Built-in Audio", "Headset (Usb)", "USB Mic",
                                              "ÉCOUTEURS Ünïcode"};
    struct Case {
        bool mic;
        std::string device;
        std::vector<std::string> devices;
        std::vector<std::string> ticked;
    };
    // The match ignores case even outside ASCII; an empty device name ticks Default device, the
    // microphone off ticks only Off, and an empty device list ticks nothing.
    const Case cases[] = {
        // The first match in list order, whatever its case; never a second one.
        {true, "usb", devices, {"Headset (Usb)"}},
        {true, "USB M", devices, {"USB Mic"}},
        {true, "écouteurs ü", devices, {"ÉCOUTEURS Ünïcode"}},
        {true, "webcam", devices, {}},
        {true, "", devices, {"Default device"}},
        {false, "usb", devices, {"Off"}},
        {false, "", devices, {"Off"}},
        {true, "usb", {}, {}},
    };
    for (const Case& c : cases) {
        Config config = default_config();
        config.audio.mic = c.mic;
        config.audio.mic_device = c.device;
        const auto items = microphone_items(config, c.devices);
        EXPECT_EQ(ticked_labels(items), c.ticked) << c.device << " mic=" << c.mic;
        // Off, Default device, a separator, the devices, a separator and Noise reduction: always
        // five more items than devices.
        ASSERT_EQ(items.size(), c.devices.size() + 5);
        EXPECT_EQ(items[2].kind, MenuKind::Separator);
        EXPECT_EQ(items[3 + c.devices.size()].kind, MenuKind::Separator);
        EXPECT_EQ(items.back().label, "Noise reduction");
    }
}

TEST(TrayMenu, ActivationHandsCopiesToTheController) {
    auto [tx, rx] = make_app_channel();
    TrayState state;
    // The lambda holds its own copy of the sender, so the test's `tx` stays usable after the state
    // is built.
    state.on_command = [tx = tx](TrayCommand c) { send_tray_command(tx, std::move(c)); };
    const MenuItem item = standard_item("Save clip", TrayCommand::SaveClip{false});
    // Any number of activations, each a copy of the item's command.
    for (int i = 0; i < 2; ++i) menu_item_activate(*item.command, state);
    // Two activations give two queued messages, each carrying an equal SaveClip{false}.
    for (int i = 0; i < 2; ++i) {
        auto msg = rx.try_recv();
        ASSERT_TRUE(msg);
        auto* tray = msg->get_if<AppMessage::Tray>();
        ASSERT_TRUE(tray);
        EXPECT_EQ(tray->command, TrayCommand(TrayCommand::SaveClip{false}));
    }
    // After the controller has gone the message is dropped without a trace.
    rx.close();
    menu_item_activate(*item.command, state);
    // A direct send through the test's sender after the close behaves the same way.
    send_tray_command(tx, TrayCommand::Quit{});
}
