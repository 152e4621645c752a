// Choosing the AMD render node from a DRM class folder built by the test.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "record/filter_graph.hpp"
#include "record/gpu_device.hpp"
#include "record/video_pipeline.hpp"
#include "support/support.hpp"

using namespace morvish;
using morvish::test::TempDir;

namespace {

// One entry of a fake /sys/class/drm: a folder with device/vendor (when given).
void add_entry(const TempDir& root, const std::string& name, const std::string* vendor) {
    // The device folder is made even without a vendor, so a node with no vendor file still exists
    // to be probed.
    std::filesystem::create_directories(root.file(name) + "/device");
    if (vendor)
        morvish::test::write_file(root.file(name) + "/device/vendor", *vendor);
}
// This overload takes a literal vendor text, while the pointer overload lets a caller pass nullptr
// to omit the vendor file.
void add_entry(const TempDir& root, const std::string& name, const std::string& vendor) {
    add_entry(root, name, &vendor);
}

}  // namespace

TEST(GpuVendor, VendorFileTexts) {
    struct Case {
        const char* text;
        std::optional<uint32_t> vendor;
    };
    // Accepted forms are hex with or without 0x, a repeated 0x, surrounding whitespace including a
    // trailing Unicode space, and a leading '+'. Rejected are uppercase 0X, an empty text, a bare
    // prefix or sign, a minus, more than 32 bits, inner spaces and a non-UTF-8 byte.
    const Case cases[] = {
        {"0x1002\n", 0x1002},
        {"1002", 0x1002},
        {"0x0x1002", 0x1002},
        {"  0x10de \n", 0x10de},
        {"+1002", 0x1002},
        {"0xffffffff", 0xffffffffu},
        {"0X1002", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"+", std::nullopt},
        {"0x+", std::nullopt},
        {"-1002", std::nullopt},
        {"100000000", std::nullopt},
        {"10 02", std::nullopt},
        {"\xff"
         "1002",
         std::nullopt},
        {"0x1002\u2003", 0x1002},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_vendor(c.text), c.vendor) << '"' << c.text << '"';
}

TEST(GpuVendor, Description) {
    // The vendor is printed in hex padded to at least four digits, so 0x15 becomes 0x0015 while
    // 0x12345 keeps all five.
    EXPECT_EQ(describe_gpu({"/dev/dri/renderD128", 0x1002}), "/dev/dri/renderD128 (0x1002)");
    EXPECT_EQ(describe_gpu({"/dev/dri/renderD128", 0x15}), "/dev/dri/renderD128 (0x0015)");
    EXPECT_EQ(describe_gpu({"/dev/dri/renderD128", 0x12345}), "/dev/dri/renderD128 (0x12345)");
}

TEST(GpuListing, ChoosesTheFirstAmdNodeInPathOrder) {
    TempDir root;
    add_entry(root, "renderD129", "0x1002\n");
    add_entry(root, "renderD128", "1002");
    add_entry(root, "renderD130", "0x8086\n");
    add_entry(root, "card0", "0x1002\n");
    add_entry(root, "card0-DP-1", "0x1002\n");
    // The folders are created out of order, yet the smallest path, renderD128, is chosen.
    auto node = find_amd_render_node(root.path());
    ASSERT_TRUE(node.ok()) << node.error().to_string();
    EXPECT_EQ(node->path, "/dev/dri/renderD128");
    EXPECT_EQ(node->vendor, 0x1002u);
    // Only renderD* entries appear, sorted by path. Non-AMD nodes are included, and the card
    // entries are skipped.
    EXPECT_EQ(list_render_nodes(root.path()),
              (std::vector<RenderNode>{{"/dev/dri/renderD128", 0x1002},
                                       {"/dev/dri/renderD129", 0x1002},
                                       {"/dev/dri/renderD130", 0x8086}}));
}

TEST(GpuListing, NoAmdNodeListsWhatWasProbed) {
    TempDir root;
    add_entry(root, "renderD128", "0x10de\n");
    add_entry(root, "renderD", "0x15");         // probed like any other render node
    add_entry(root, "renderD129", "0X1002\n");  // unparsable: left out of the list
    add_entry(root, "renderD130", nullptr);     // no vendor file
    add_entry(root, "renderD131", "\xff\xfe");  // not UTF-8
    add_entry(root, "card1", "0x10de");
    auto node = find_amd_render_node(root.path());
    ASSERT_FALSE(node.ok());
    // The error lists only nodes whose vendor parsed, sorted by path, so "renderD" comes before
    // "renderD128". It omits renderD129 (uppercase 0X), renderD130 (no vendor file), renderD131
    // (not UTF-8) and card1.
    EXPECT_EQ(node.error().to_string(),
              "morvish on Linux supports AMD GPUs only, found: /dev/dri/renderD (0x0015), "
              "/dev/dri/renderD128 (0x10de)");
}

// An empty folder, a missing folder and a folder holding only a card entry all give the same
// "found: none" text.
TEST(GpuListing, EmptyOrMissingFolderFindsNone) {
    TempDir root;
    const std::string none = "morvish on Linux supports AMD GPUs only, found: none";
    EXPECT_EQ(find_amd_render_node(root.path()).error().to_string(), none);
    EXPECT_EQ(find_amd_render_node(root.file("missing")).error().to_string(), none);
    add_entry(root, "card0", "0x1002");
    EXPECT_EQ(find_amd_render_node(root.path()).error().to_string(), none);
}

TEST(GpuDevice, RealListingDecidesOpenGpu) {
    auto expected = find_amd_render_node(kSysDrm);
    auto gpu = open_gpu();
    // With no render nodes the real open must fail with the "none" text. With nodes but no AMD
    // one, it must fail with the same error find_amd_render_node gives. With an AMD node, nothing
    // is checked.
    if (list_render_nodes(kSysDrm).empty()) {
        // CI and the developers' machines: no GPU, no /sys/class/drm.
        ASSERT_FALSE(gpu.ok());
        EXPECT_EQ(gpu.error().to_string(), "morvish on Linux supports AMD GPUs only, found: none");
    } else if (!expected.ok()) {
        ASSERT_FALSE(gpu.ok());
        EXPECT_EQ(gpu.error(), expected.error());
    }
}
