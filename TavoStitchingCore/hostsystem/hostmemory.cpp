#include "hostmemory.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

std::mutex rootMutex;
std::string sourceRoot;

std::string root()
{
    std::lock_guard<std::mutex> lock(rootMutex);
    return sourceRoot;
}

bool readFile(const std::string &path, std::string &text)
{
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// The number after key on the line that starts with it ("MemAvailable: 123
// kB", "inactive_file 456"), times unit; false when there is no such line.
bool keyedValue(const std::string &text, const std::string &key, std::uint64_t unit, std::uint64_t &value)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()
            || (line[key.size()] != ':' && line[key.size()] != ' ')) {
            continue;
        }
        const char *digits = line.c_str() + key.size() + 1;
        char *end = nullptr;
        const unsigned long long number = std::strtoull(digits, &end, 10);
        if (end == digits) {
            return false;
        }
        value = std::uint64_t(number) * unit;
        return true;
    }
    return false;
}

// A file that holds one number; "max" and values beyond 2^62 (v1 writes
// its page-rounded LLONG_MAX) mean no limit and read as false.
bool numberFile(const std::string &path, std::uint64_t &value)
{
    std::string text;
    if (!readFile(path, text)) {
        return false;
    }
    char *end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || number >= (1ULL << 62)) {
        return false;
    }
    value = number;
    return true;
}

struct CgroupFiles {
    const char *limit;
    const char *usage;
    const char *reclaimable; // the key in memory.stat
};

const CgroupFiles version2 = {"memory.max", "memory.current", "inactive_file"};
const CgroupFiles version1 = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// The room under the limits of the cgroup at path below mount and of each of
// its ancestors up to the mount itself, the tightest; a level without a
// limit or without its files does not count.
void lowerToCgroup(const std::string &mount, std::string path, const CgroupFiles &files, std::uint64_t &room)
{
    while (true) {
        const std::string directory = mount + path + "/";
        std::uint64_t limit = 0;
        std::uint64_t usage = 0;
        if (numberFile(directory + files.limit, limit) && numberFile(directory + files.usage, usage)) {
            std::string stat;
            std::uint64_t reclaimable = 0;
            if (readFile(directory + "memory.stat", stat)) {
                keyedValue(stat, files.reclaimable, 1, reclaimable);
            }
            const std::uint64_t used = usage > reclaimable ? usage - reclaimable : 0;
            room = std::min(room, limit > used ? limit - used : 0);
        }
        if (path.empty() || path == "/") {
            return;
        }
        path.erase(path.find_last_of('/'));
    }
}

} // namespace

namespace hostmemory {

bool availableBytes(std::uint64_t &bytes)
{
    const std::string base = root();
    std::string meminfo;
    std::uint64_t available = 0;
    if (!readFile(base + "/proc/meminfo", meminfo)
        || !(keyedValue(meminfo, "MemAvailable", 1024, available) || keyedValue(meminfo, "MemFree", 1024, available))) {
        return false;
    }
    // Lines "hierarchy:controllers:path"; v2 has hierarchy 0 and no
    // controllers, v1 names "memory" among its controllers.
    std::string cgroups;
    readFile(base + "/proc/self/cgroup", cgroups);
    std::istringstream lines(cgroups);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            lowerToCgroup(base + "/sys/fs/cgroup", path, version2, available);
            lowerToCgroup(base + "/sys/fs/cgroup/unified", path, version2, available);
        }
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "memory") {
                lowerToCgroup(base + "/sys/fs/cgroup/memory", path, version1, available);
            }
        }
    }
    bytes = available;
    return true;
}

void setSourceRoot(const std::string &newRoot)
{
    std::lock_guard<std::mutex> lock(rootMutex);
    sourceRoot = newRoot;
}

} // namespace hostmemory
