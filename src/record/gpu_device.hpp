#pragma once
// The GPU of a recording: the AMD render node with its DRM and VAAPI devices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/ff_owners.hpp"

namespace morvish {

inline constexpr uint32_t kAmdVendor = 0x1002;
inline constexpr const char* kSysDrm = "/sys/class/drm";
inline constexpr const char* kDevDri = "/dev/dri";

struct RenderNode {
    std::string path;  // /dev/dri/renderD128 and so on
    uint32_t vendor = 0;
    bool operator==(const RenderNode&) const = default;
};

// The opened GPU. Members go in reverse order: the VAAPI device first, then DRM.
struct GpuDevice {
    std::string path;  // lossy UTF-8 text of the node's path
    ff::BufferRefPtr drm;
    ff::BufferRefPtr vaapi;
};

// The vendor id of a sysfs vendor file's text: "0x1002", "1002", "0x0x1002".
std::optional<uint32_t> parse_vendor(std::string_view text);
// A "renderD" entry of the DRM class folder `sysfs_root`; nothing when its vendor
// file cannot be read or parsed.
std::optional<RenderNode> probe_render_node(const std::string& sysfs_root, const std::string& name);
// Any entry: render nodes are probed, card and connector entries give nothing.
std::optional<RenderNode> render_node_entry(const std::string& sysfs_root, const std::string& name);
// Every probed render node under `sysfs_root`, sorted by path, then vendor. A folder
// that cannot be listed counts as empty.
std::vector<RenderNode> list_render_nodes(const std::string& sysfs_root);
// "{path} ({vendor:#06x})".
std::string describe_gpu(const RenderNode& node);
// Passes a chosen node through, else the error that lists what was probed.
Result<RenderNode> no_amd_gpu_error(std::optional<RenderNode> chosen,
                                    const std::vector<RenderNode>& nodes);
// The first AMD node under `sysfs_root`.
Result<RenderNode> find_amd_render_node(const std::string& sysfs_root);

// Opens the AMD GPU's render node as a DRM device and derives VAAPI from it.
Result<GpuDevice> open_gpu();
void close_gpu_device(GpuDevice& gpu);

}  // namespace morvish
