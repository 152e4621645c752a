#pragma once
// The software stand-in for the GPU video side, for tests only: the real screen capture
// against the test portal backend and test producer, each memfd frame mapped, converted
// and scaled with swscale, and encoded with libx264 through the same VideoEncoder, pacing
// loop and packet sink as the VAAPI side.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "pipeline.hpp"

namespace morvish::test {

// The test PipeWire video producer as a child process ("node <id>" on its standard output,
// commands such as "end" or "resize W H" on its standard input).
class Producer {
  public:
    // Starts the producer with extra arguments (e.g. {"--size", "640x360"}) and waits for its
    // node id.
    explicit Producer(std::vector<std::string> args = {});
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    uint32_t node() const { return node_; }
    void command(const std::string& line);
    // Ends the cast and waits for the process.
    void end();

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    uint32_t node_ = 0;
};

// Tells the test portal backend which node to grant (its other settings back to defaults).
void configure_test_portal(uint32_t node);

struct SoftVideoOptions {
    std::chrono::milliseconds start_timeout{20000};
};

// A VideoSideStarter for start_pipeline_with.
VideoSideStarter soft_video_side(SoftVideoOptions options = {});

}  // namespace morvish::test
