/*
 * Finds the AMD GPU and opens it for FFmpeg. The code lists the "renderD" entries of the DRM class
 * folder in sysfs, reads each entry's device/vendor file and parses it as hex. It sorts the probed
 * nodes by path and takes the first one with the AMD vendor id. That node's /dev/dri path is
 * opened as a DRM hardware device, and a VAAPI device is derived from it. When no AMD node is
 * found, the error lists every probed node with its vendor. close_gpu_device releases VAAPI before
 * DRM.
 */
#include "record/gpu_device.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "base/fd.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "media/ff_status.hpp"

namespace morvish {
namespace {

// Accepts one optional leading '+', then hex digits of either case. Empty input, any other
// character, or a value above UINT32_MAX gives nothing. The sum is kept in 64 bits so the range
// check sees it before narrowing: "100000000" reaches 0x100000000 and is refused.
std::optional<uint32_t> parse_hex_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Leading zeros never overflow, so "00001002" still gives 0x1002. The check after each
        // digit stops long before the 64-bit sum itself could wrap.
        value = value * 16 + d;
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> parse_vendor(std::string_view text) {
    // Text that is not valid UTF-8 is refused before it is trimmed.
    if (!is_valid_utf8(text))
        return std::nullopt;
    std::string trimmed = trim_unicode_space(text);
    std::string_view rest = trimmed;
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    return parse_hex_u32(rest);
}

std::optional<RenderNode> probe_render_node(const std::string& sysfs_root,
                                            const std::string& name) {
    std::optional<std::string> text =
        read_whole_file(join_path(sysfs_root, name) + "/device/vendor");
    if (!text)
        return std::nullopt;
    std::optional<uint32_t> vendor = parse_vendor(*text);
    if (!vendor)
        return std::nullopt;
    // The device path is always built under kDevDri, whatever sysfs_root is; only the vendor file
    // is read below sysfs_root.
    return RenderNode{join_path(kDevDri, name), *vendor};
}

std::optional<RenderNode> render_node_entry(const std::string& sysfs_root,
                                            const std::string& name) {
    if (!utf8_lossy(name).starts_with("renderD"))
        return std::nullopt;
    return probe_render_node(sysfs_root, name);
}

std::vector<RenderNode> list_render_nodes(const std::string& sysfs_root) {
    std::vector<RenderNode> nodes;
    DIR* dir = ::opendir(sysfs_root.c_str());
    if (!dir)
        return nodes;
    // Entries come in no set order, hence the sort below. Entries that are not render nodes, or
    // whose vendor cannot be read, are dropped without a trace.
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (auto node = render_node_entry(sysfs_root, name))
            nodes.push_back(std::move(*node));
    }
    ::closedir(dir);
    // Component by component, byte by byte: renderD128 before renderD129.
    std::sort(nodes.begin(), nodes.end(), [](const RenderNode& a, const RenderNode& b) {
        int c = std::filesystem::path(a.path).compare(std::filesystem::path(b.path));
        if (c != 0)
            return c < 0;
        // The vendor only decides between entries with equal paths.
        return a.vendor < b.vendor;
    });
    return nodes;
}

std::string describe_gpu(const RenderNode& node) {
    // The width of 6 counts the "0x", so vendor 0x1002 prints as "/dev/dri/renderD128 (0x1002)"
    // and 0x10 prints as "0x0010".
    return fmt::format("{} ({:#06x})", utf8_lossy(node.path), node.vendor);
}

Result<RenderNode> no_amd_gpu_error(std::optional<RenderNode> chosen,
                                    const std::vector<RenderNode>& nodes) {
    if (chosen)
        return std::move(*chosen);
    std::string found;
    for (const RenderNode& node : nodes) {
        if (!found.empty())
            found += ", ";
        found += describe_gpu(node);
    }
    // With nothing probed, the message ends in "found: none".
    if (found.empty())
        found = "none";
    return Error(fmt::format("morvish on Linux supports AMD GPUs only, found: {}", found));
}

Result<RenderNode> find_amd_render_node(const std::string& sysfs_root) {
    std::vector<RenderNode> nodes = list_render_nodes(sysfs_root);
    std::optional<RenderNode> chosen;
    for (const RenderNode& node : nodes) {
        // The first match in sorted order wins: with AMD nodes renderD128 and renderD129,
        // renderD128 is chosen.
        if (node.vendor == kAmdVendor) {
            chosen = node;
            break;
        }
    }
    return no_amd_gpu_error(std::move(chosen), nodes);
}

Result<GpuDevice> open_gpu() {
    RenderNode node = TRY(find_amd_render_node(kSysDrm));
    AVBufferRef* drm = nullptr;
    TRY(ff::check_av(
        av_hwdevice_ctx_create(&drm, AV_HWDEVICE_TYPE_DRM, node.path.c_str(), nullptr, 0),
        fmt::format("open {}", utf8_lossy(node.path))));
    GpuDevice gpu;
    gpu.drm.reset(drm);
    gpu.path = utf8_lossy(node.path);
    AVBufferRef* vaapi = nullptr;
    int status = av_hwdevice_ctx_create_derived(&vaapi, AV_HWDEVICE_TYPE_VAAPI, gpu.drm.get(), 0);
    // The reference is handed to gpu.vaapi before the status is checked, so whatever was set is
    // owned by the GpuDevice either way.
    gpu.vaapi.reset(vaapi);
    // On failure the GpuDevice goes out of scope here: the DRM device is released.
    TRY(ff::check_av(status, fmt::format("open VAAPI on {}", gpu.path)));
    return gpu;
}

void close_gpu_device(GpuDevice& gpu) {
    // VAAPI is derived from DRM, so it is released first. Afterwards the struct is empty, and a
    // second call changes nothing.
    gpu.vaapi.reset();
    gpu.drm.reset();
    gpu.path.clear();
}

}  // namespace morvish
