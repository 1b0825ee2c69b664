// Space used on the fixed disks.  The disk list follows the system: it is
// read again at every evaluation, so a disk mounted since joins it and a
// disk that is gone reports "not mounted" rather than the figures of what
// now lies under its path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "directive.h"
#include "disk_source.h"
#include "emission.h"
#include "qx_windows.h"
#include "shown_text.h"
#include "windows_checks.h"

namespace {

constexpr uint32_t kTextSize = 256;
constexpr uint32_t kDiskReadOnly = 0x1;

// A WatchDisk line, kept so that a disk that joins the list later gets it.
struct DiskLine {
    std::string path;
    std::string attributes;
};

// Owned by the thread that reads the configuration and evaluates the disks
// (init before the poll thread starts, then the poll thread).
std::vector<DiskLine> disk_lines;

ModuleInfo* mi()
{
    return module_data.moduleinfo;
}

// ---- WatchDisk attributes ----

// The values of a line, read to check them and to find "readonly".
struct DiskOptions {
    char* objectname;
    double warnmax;
    double critmax;
    uint32_t flags;
};

constexpr qx::AttributeSpec kOptionAttributes[] = {
    {"objectname", qx::set_string<&DiskOptions::objectname>},
    {"warnmax", qx::set_double<&DiskOptions::warnmax>, qx::valid_decimal},
    {"critmax", qx::set_double<&DiskOptions::critmax>, qx::valid_decimal},
    {"readonly", qx::set_flag<&DiskOptions::flags, kDiskReadOnly>, qx::valid_switch},
};

bool set_disk_objectname(void* item, const char* value)
{
    auto* disk = static_cast<DiskData*>(item);
    qx::set_string<&DiskData::objectname>(disk, value);
    vector_log_entry(mi(), "%s: objectname=%s\n", qx::shown_name(disk->path).c_str(), disk->objectname);
    return true;
}

bool set_disk_warnmax(void* item, const char* value)
{
    auto* disk = static_cast<DiskData*>(item);
    qx::set_double<&DiskData::warnmax>(disk, value);
    vector_log_entry(mi(), "%s: warnmax=%f\n", qx::shown_name(disk->path).c_str(), disk->warnmax);
    return true;
}

bool set_disk_critmax(void* item, const char* value)
{
    auto* disk = static_cast<DiskData*>(item);
    qx::set_double<&DiskData::critmax>(disk, value);
    vector_log_entry(mi(), "%s: critmax=%f\n", qx::shown_name(disk->path).c_str(), disk->critmax);
    return true;
}

bool keep_readonly(void*, const char*)
{
    return true; // read when the disk list is built
}

// Applied to a disk; the values were checked when the line was read.
constexpr qx::AttributeSpec kDiskAttributes[] = {
    {"objectname", set_disk_objectname},
    {"warnmax", set_disk_warnmax},
    {"critmax", set_disk_critmax},
    {"readonly", keep_readonly},
};

void apply_lines(DiskData& disk)
{
    for (const DiskLine& line : disk_lines) {
        if (line.path != disk.path)
            continue;
        vector_log_entry(mi(), "Altering defaults for %s\n", qx::shown_name(disk.path).c_str());
        std::string attributes = line.attributes;
        qx::apply_attributes(attributes.data(), kDiskAttributes, &disk);
        vector_log_entry(mi(), "\n");
    }
}

// Whether a WatchDisk line of root asks for it although it is read-only.
bool readonly_wanted(const std::string& root)
{
    bool wanted = false;
    for (const DiskLine& line : disk_lines) {
        if (line.path != root)
            continue;
        DiskOptions options{};
        std::string attributes = line.attributes;
        qx::apply_attributes(attributes.data(), kOptionAttributes, &options);
        std::free(options.objectname);
        wanted = (options.flags & kDiskReadOnly) != 0;
    }
    return wanted;
}

// ---- the list ----

DiskData* disk_new(const std::string& root)
{
    auto* disk = static_cast<DiskData*>(std::calloc(1, sizeof(DiskData)));
    if (disk == nullptr)
        return nullptr;
    disk->objectname = strdup("MOUNT");
    disk->path = strdup(root.c_str());
    disk->warnmax = 90.0;
    disk->critmax = 95.0;
    if (disk->objectname == nullptr || disk->path == nullptr) {
        std::free(disk->objectname);
        std::free(disk->path);
        std::free(disk);
        return nullptr;
    }
    return disk;
}

void disk_free(DiskData* disk)
{
    std::free(disk->path);
    std::free(disk->objectname);
    std::free(disk);
}

const qxwin::DiskRoot* find_root(const std::vector<qxwin::DiskRoot>& roots, const char* path)
{
    for (const qxwin::DiskRoot& r : roots) {
        if (r.root == path)
            return &r;
    }
    return nullptr;
}

DiskData* find_disk(SList* disks, const std::string& root)
{
    for (SList* node = disks; node != nullptr; node = slist_get_next(node)) {
        auto* disk = static_cast<DiskData*>(slist_get_data(node));
        if (root == disk->path)
            return disk;
    }
    return nullptr;
}

bool watched(const qxwin::DiskRoot& r)
{
    return !r.readonly || readonly_wanted(r.root);
}

// Adds the disks of roots that are not in the list yet, with the WatchDisk
// lines read so far.
void add_new_disks(const std::vector<qxwin::DiskRoot>& roots)
{
    for (const qxwin::DiskRoot& r : roots) {
        if (find_disk(module_data.disklist, r.root) != nullptr || !watched(r))
            continue;
        DiskData* disk = disk_new(r.root);
        if (disk == nullptr || slist_item_add(&module_data.disklist, disk) != 0) {
            if (disk != nullptr)
                disk_free(disk);
            vector_log_entry(mi(), "Out of memory listing disk %s\n", qx::shown_name(r.root).c_str());
            continue;
        }
        apply_lines(*disk);
    }
}

struct DiskResult {
    uint32_t state;
    uint32_t length;
};

// The share used of what is not free for writers: used / (used + available).
// A disk watched since it was writable and now mounted read-only (as the
// kernel remounts a filesystem after errors) refuses every write: state 2,
// never a silent drop from the list.
DiskResult check_disk(const DiskData& disk, const qxwin::DiskRoot* mounted, char* text, size_t size)
{
    // The path is cut in its middle where the text would not hold it whole.
    const std::string path = qx::shown_path(disk.path, 120);
    if (mounted == nullptr)
        return {3, qxwin::format_text(text, size, "Filesystem %s is not mounted", path.c_str())};
    if (!watched(*mounted))
        return {2, qxwin::format_text(text, size, "Filesystem %s is mounted read-only", path.c_str())};
    qxwin::DiskSpace s;
    if (!qxwin::Disks::get().space(disk.path, &s) || s.total == 0 || s.free > s.total)
        return {3, qxwin::format_text(text, size, "Filesystem %s: size cannot be read", path.c_str())};
    const uint64_t usedbytes = s.total - s.free;
    const uint64_t writable = usedbytes + (s.available < s.free ? s.available : s.free);
    const double percentused =
        writable == 0 ? 100.0 : static_cast<double>(usedbytes) / static_cast<double>(writable) * 100;
    return {qxwin::disk_state(disk, percentused),
            qxwin::format_text(text, size, "Filesystem %s is at %.2f%%|filesystem=%.2f;%.2f;%.2f;%llu;%llu",
                               path.c_str(), percentused, percentused, disk.warnmax, disk.critmax,
                               static_cast<unsigned long long>(usedbytes / 1000),
                               static_cast<unsigned long long>(s.total / 1000))};
}

} // namespace

namespace qxwin {

uint32_t disk_state(const DiskData& disk, double percentused)
{
    uint32_t state = 0;
    if (percentused >= disk.warnmax)
        state = 1;
    if (percentused >= disk.critmax)
        state = 2;
    return state;
}

void disk_line(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(mi(), line, d))
        return;
    const std::string attributes = d.attributes != nullptr ? d.attributes : "";
    DiskOptions options{};
    std::string checked = attributes;
    const bool readable = qx::apply_attributes_logged(mi(), d.object, checked.data(), kOptionAttributes, &options);
    std::free(options.objectname);
    if (!readable)
        return;
    disk_lines.push_back({d.object, attributes});
    if (DiskData* disk = find_disk(module_data.disklist, d.object); disk != nullptr) {
        vector_log_entry(mi(), "Altering defaults for %s\n", qx::shown_name(disk->path).c_str());
        std::string applied = attributes;
        qx::apply_attributes(applied.data(), kDiskAttributes, disk);
        vector_log_entry(mi(), "\n");
    }
}

} // namespace qxwin

extern "C" {

int create_disk_list(void)
{
    add_new_disks(qxwin::Disks::get().fixed_disks());
    return 0;
}

int free_disk_list(void)
{
    disk_lines.clear();
    if (module_data.disklist == nullptr)
        return 1;
    for (SList* node = module_data.disklist; node != nullptr; node = slist_get_next(node))
        disk_free(static_cast<DiskData*>(slist_get_data(node)));
    slist_free(&module_data.disklist);
    return 0;
}

int disks_check_status(SList* disklist)
{
    // The list of the module gets the disks mounted since first; another
    // list is checked as it is.
    const std::vector<qxwin::DiskRoot> roots = qxwin::Disks::get().fixed_disks();
    if (disklist == module_data.disklist) {
        add_new_disks(roots);
        disklist = module_data.disklist;
    }
    if (disklist == nullptr)
        return 1;
    return qxwin::report_in_chain([disklist, &roots](const qx::EventTarget& target) {
        for (SList* node = disklist; node != nullptr; node = slist_get_next(node)) {
            DiskData& disk = *static_cast<DiskData*>(slist_get_data(node));
            char text[kTextSize];
            const DiskResult r = check_disk(disk, find_root(roots, disk.path), text, sizeof text);
            // The object name holds the whole path, as far as the event
            // record carries it.
            std::string object = qx::shown_name(std::string(disk.path) + disk.objectname);
            object.resize(std::min(object.size(), qx::kMaxObjectName));
            qx::emit_result(target, qx::Emission::SampleAndChange, {r.state, object.c_str(), text, r.length},
                            disk.lastrc);
            disk.lastrc = r.state;
        }
        return 0;
    });
}

} // extern "C"
