#pragma once
// The fixture of the controller's tests: the controller's state against real files, a real
// notification daemon on a private bus, the real PipeWire device listing, and a recorder whose
// outcomes each test decides (this machine has no GPU). The clock is stepped by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/controller.hpp"
#include "app/desktop_services.hpp"
#include "app/desktop_tools.hpp"
#include "app/test_modes.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_service.hpp"
#include "config/config.hpp"
#include "media/packet_store.hpp"
#include "record/clip.hpp"
#include "support/controller_support.hpp"
#include "support/save_support.hpp"
#include "support/support.hpp"

namespace morvish::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kGpuError = "morvish on Linux supports AMD GPUs only, found: none";
inline const std::string kSeeLog = "Open morvish.log for the cause.";

inline PrivateBus* bus = nullptr;

class Controller : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { bus = new PrivateBus(true); }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        bus->take_notices();
        fs::create_directories(fs::path(config_path).parent_path());
        write_file(config_path, std::string(CONFIG_TEMPLATE));
        // Clips and sounds stay out of the shared session.
        edit_file({{"notify", "sound", "false"}, {"output", "dir", toml_string(clips)}});
    }

    // Edits the file as a user would, with a modification time of its own.
    void edit_file(const std::vector<ConfigEdit>& edits) {
        write_file(config_path, set_config_keys(read_file(config_path), edits));
        stamp_file();
    }
    void stamp_file() {
        file_time += 1s;
        fs::last_write_time(config_path, file_time);
    }

    void fail_recording(std::chrono::seconds run, bool display_changed, bool at_once);

    void tick() {
        clock.advance(1s);
        run_tick(app);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }
    // Starts with a file and a recorder that starts.
    void start_recording() {
        start_controller(app);
        ASSERT_TRUE(app.recorder);
        log.take();
        bus->take_notices();
    }
    // Waits for a save's result on the channel and hands it to the controller.
    void deliver_save_result() {
        auto message = app.receiver.recv_timeout(20s);
        ASSERT_TRUE(message.ok());
        ASSERT_TRUE(message->get_if<AppMessage::SaveDone>());
        handle_message(app, std::move(*message));
    }

    TempDir home;
    ScopedEnv config_home{"XDG_CONFIG_HOME", home.path() + "/config"};
    ScopedEnv home_env{"HOME", home.path()};
    std::string config_path = home.path() + "/config/morvish/config.toml";
    std::string clips = home.path() + "/clips";
    fs::file_time_type file_time = fs::file_time_type(std::chrono::seconds(1'600'000'000));
    LogCapture log;
    RecorderScript script;
    ManualClock clock;
    AppState app = make_test_state(config_path, script, clock);
};

inline std::vector<std::string> errors_of(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("[ERROR] ", 0) == 0)
            out.push_back(l);
    return out;
}

}  // namespace morvish::test
