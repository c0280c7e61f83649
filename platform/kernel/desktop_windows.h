// Inside view: the table of the machine's windows (windows.db in the machine directory), through which
// any process finds, names and attributes windows of any other, without messaging their owners. A row
// whose owner process is gone (or whose pid now belongs to another process) counts as no window and is
// deleted when seen. Layout and rules: docs/machine.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/types.h"

struct sqlite3;

namespace trellis::kernel::desktop {

// The `parent` column: a window's parent handle, or one of these.
inline constexpr int64_t kTopLevel = 0;
inline constexpr int64_t kMessageOnly = -3;  // HWND_MESSAGE

struct Row {
    uint32_t handle = 0;
    int64_t parent = 0;
    DWORD pid = 0, tid = 0;
    std::string className, text;  // UTF-8
};

class Store {
public:
    // The store of the current machine directory, opened (and made) on first use; null when the
    // directory or the file cannot be used.
    static std::shared_ptr<Store> current();

    // A new row owned by this process; its handle (above 0xFFFF, never reused in the machine), or
    // nullopt on failure.
    std::optional<uint32_t> add(int64_t parent, DWORD tid, const std::string& className, const std::string& text);
    void remove(uint32_t handle);
    void setText(uint32_t handle, const std::string& text);
    // The window if it exists and its owner runs.
    std::optional<Row> find(uint32_t handle);
    // The live windows with this parent and a handle above `after`, in handle order, until `visit`
    // answers false.
    void forEachChild(int64_t parent, uint32_t after, const std::function<bool(const Row&)>& visit);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

private:
    explicit Store(std::string file) : file_(std::move(file)) {}
    bool open();
    void forget(const Row& row, int64_t started);

    std::string file_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    pid_t opener_ = 0;
};

// Start time of a process (field 22 of /proc/<pid>/stat: clock ticks since boot), 0 when the process
// does not exist or has ended (a zombie counts as ended).
uint64_t processStartTime(DWORD pid);

}  // namespace trellis::kernel::desktop
