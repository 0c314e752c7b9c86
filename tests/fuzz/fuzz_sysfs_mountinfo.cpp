// Mount table text and kernel names: the mountinfo lines with their escapes, the root's mount,
// the letters of disks named in the input, and the kernel-name order that sorts them (which
// must be a strict weak order for std::sort).
#include <algorithm>
#include <sstream>

#include "QvFuzzCheck.h"
#include "platform/linux/QvLinuxSysfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvlinux;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto mounts = ParseMountInfo(text);
    for (const auto& m : mounts) (void)UnescapeMountField(m.mountPoint);
    (void)UnescapeMountField(text);

    // Words of the input as kernel names.
    std::vector<std::string> names;
    {
        std::istringstream words(text);
        std::string w;
        while (words >> w && names.size() < 12) names.push_back(w.substr(0, 16));
    }
    for (const auto& a : names) {
        QV_FUZZ_CHECK(!CompareKernelNames(a, a));
        for (const auto& b : names) {
            const bool ab = CompareKernelNames(a, b), ba = CompareKernelNames(b, a);
            QV_FUZZ_CHECK(!(ab && ba));
            for (const auto& c : names) {
                const bool bc = CompareKernelNames(b, c), cb = CompareKernelNames(c, b);
                const bool ac = CompareKernelNames(a, c), ca = CompareKernelNames(c, a);
                QV_FUZZ_CHECK(!(ab && bc) || ac);
                QV_FUZZ_CHECK(!(!ab && !ba && !bc && !cb) || (!ac && !ca));
            }
        }
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), CompareKernelNames);
    QV_FUZZ_CHECK(std::is_sorted(sorted.begin(), sorted.end(), CompareKernelNames));

    // Disks named by the words, numbered as the mount lines give them, and their letters.
    std::vector<DiskEntry> disks;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        DiskEntry d;
        d.name = sorted[i];
        d.devNumber = i < mounts.size() ? mounts[i].devNumber : std::to_string(8) + ":" + std::to_string(16 * i);
        d.removable = (i % 2) == 1;
        if (i % 3 == 0) d.partitions.push_back({d.name + "1", 1, d.devNumber + "1", 2048, 100});
        disks.push_back(d);
    }
    const MountEntry root = RootMount(mounts, names.empty() ? std::string() : names[0]);
    const auto letters = AssignLetters(disks, root.devNumber);
    QV_FUZZ_CHECK(!letters.empty() && letters[0].letter == 'C');
    for (std::size_t i = 1; i < letters.size(); ++i) {
        QV_FUZZ_CHECK(letters[i].letter == 'D' + static_cast<int>(i) - 1);
        QV_FUZZ_CHECK(letters[i].diskIndex != letters[0].diskIndex);
    }
    return 0;
}
