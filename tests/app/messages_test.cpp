// The application messages: the tray commands' numbers and payloads, and the channel that
// carries the messages to the controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "app/messages.hpp"
#include "config/config.hpp"

namespace morvish {
namespace {

TEST(AppMessages, CommandsCarryTheirNumbersAndPayloads) {
    using C = TrayCommand;
    // Each entry pairs a command, built with a sample payload, with the number it must report; the
    // numbers run 0 to 17 in list order, and the monitor id of 2^40 needs more than 32 bits.
    const std::vector<std::pair<TrayCommand, int>> numbers = {
        {C::SaveClip{true}, 0},
        {C::OpenClipFolder{}, 1},
        {C::SetBacklogSeconds{300}, 2},
        {C::SetShortClipLength{15}, 3},
        {C::SetBitrate{40}, 4},
        {C::SetResolution{1920, 1080}, 5},
        {C::SetFps{144}, 6},
        {C::SetMonitor{uint64_t{1} << 40}, 7},
        {C::ChooseMonitor{}, 8},
        {C::MicOff{}, 9},
        {C::MicDefault{}, 10},
        {C::MicDevice{3}, 11},
        {C::SetNoiseReduction{NoiseReduction::High}, 12},
        {C::ToggleStartAtLogin{}, 13},
        {C::OpenConfig{}, 14},
        {C::ReloadConfig{}, 15},
        {C::RestoreDefaults{}, 16},
        {C::Quit{}, 17},
    };
    for (const auto& [command, number] : numbers) EXPECT_EQ(command.number(), number);

    // Messages keep their order and payloads through the channel; a send after the receiver
    // has gone fails.
    auto [sender, receiver] = make_app_channel();
    // The copy feeds the same channel as sender, so messages sent through either handle come out
    // of one queue in the order they were sent.
    AppSender ipc = sender;
    ASSERT_TRUE(ipc.send(AppMessage::Save{true}));
    ASSERT_TRUE(sender.send(AppMessage::Tray{C::SetResolution{1280, 720}}));
    ASSERT_TRUE(ipc.send(AppMessage::SaveDone{Error("disk full").context("save")}));
    auto a = receiver.try_recv();
    auto b = receiver.try_recv();
    auto c = receiver.try_recv();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(a->get_if<AppMessage::Save>());
    EXPECT_TRUE(a->get_if<AppMessage::Save>()->short_clip);
    ASSERT_TRUE(b->get_if<AppMessage::Tray>());
    // The tray message wraps the command, which needs its own get_if to reach the SetResolution
    // payload.
    const auto* res = b->get_if<AppMessage::Tray>()->command.get_if<C::SetResolution>();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->width, 1280u);
    EXPECT_EQ(res->height, 720u);
    ASSERT_TRUE(c->get_if<AppMessage::SaveDone>());
    // Adding the context "save" to the error puts it in front of the text, giving "save: disk
    // full".
    EXPECT_EQ(c->get_if<AppMessage::SaveDone>()->result.error().to_string(), "save: disk full");
    // Once the receiver is closed, a send fails even through a sender copy made before the close.
    receiver.close();
    auto refused = ipc.send(AppMessage::Save{false});
    // The refused send is a result holding an error, not a value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "sending on a closed channel");
}

}  // namespace
}  // namespace morvish
