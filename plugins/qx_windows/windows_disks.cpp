// Space used on the fixed disks.
#include <cstdlib>
#include <cstring>

#include "disk_source.h"
#include "emission.h"
#include "qx_windows.h"
#include "windows_checks.h"

namespace {

DiskData* disk_new(const std::string& root)
{
    auto* disk = static_cast<DiskData*>(std::calloc(1, sizeof(DiskData)));
    if (disk == nullptr)
        return nullptr;
    disk->objectname = strdup("MOUNT");
    disk->path = strdup(root.c_str());
    disk->warnmax = 90.0;
    disk->critmax = 95.0;
    return disk;
}

void disk_free(DiskData* disk)
{
    std::free(disk->path);
    std::free(disk->objectname);
    std::free(disk);
}

struct DiskResult {
    uint32_t state;
    uint32_t length;
};

DiskResult check_disk(const DiskData& disk, char* text, size_t size)
{
    uint64_t totalbytes = 0, freebytes = 0;
    if (!qxwin::Disks::get().space(disk.path, &totalbytes, &freebytes) || totalbytes == 0 || freebytes > totalbytes)
        return {3, qxwin::format_text(text, size, "Filesystem %s: size cannot be read", disk.path)};
    const uint64_t usedbytes = totalbytes - freebytes;
    const double percentused = static_cast<double>(usedbytes) / static_cast<double>(totalbytes) * 100;
    return {qxwin::disk_state(disk, percentused),
            qxwin::format_text(text, size, "Filesystem %s is at %.2f%%|filesystem=%.2f;%.2f;%.2f;%llu;%llu", disk.path,
                               percentused, percentused, disk.warnmax, disk.critmax,
                               static_cast<unsigned long long>(usedbytes / 1000),
                               static_cast<unsigned long long>(totalbytes / 1000))};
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

} // namespace qxwin

extern "C" {

int create_disk_list(void)
{
    for (const std::string& root : qxwin::Disks::get().fixed_disks()) {
        DiskData* disk = disk_new(root);
        if (disk == nullptr || disk->objectname == nullptr || disk->path == nullptr ||
            slist_item_add(&module_data.disklist, disk) != 0) {
            if (disk != nullptr)
                disk_free(disk);
            vector_log_entry(module_data.moduleinfo, "Out of memory listing disk %s\n", root.c_str());
        }
    }
    return 0;
}

int free_disk_list(void)
{
    if (module_data.disklist == nullptr)
        return 1;
    for (SList* node = module_data.disklist; node != nullptr; node = slist_get_next(node))
        disk_free(static_cast<DiskData*>(slist_get_data(node)));
    slist_free(&module_data.disklist);
    return 0;
}

int disks_check_status(SList* disklist)
{
    if (disklist == nullptr)
        return 1;
    return qxwin::report_in_chain([disklist](const qx::EventTarget& target) {
        for (SList* node = disklist; node != nullptr; node = slist_get_next(node)) {
            DiskData& disk = *static_cast<DiskData*>(slist_get_data(node));
            char text[256];
            const DiskResult r = check_disk(disk, text, sizeof text);
            char objname[256];
            qxwin::format_text(objname, sizeof objname, "%s%s", disk.path, disk.objectname);
            qx::emit_result(target, qx::Emission::SampleAndChange, {r.state, objname, text, r.length}, disk.lastrc);
            disk.lastrc = r.state;
        }
        return 0;
    });
}

} // extern "C"
