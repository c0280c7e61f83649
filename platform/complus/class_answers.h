// Answers about configured classes drawn from the catalog, kept per class while the catalog's files stand as
// they were (no commit since), so that a warm activation reads no catalog. Used by the activators and
// interceptors of configured classes.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/guid.h"
#include "kernel/machine.h"

namespace trellis::complus {

// What the catalog's files look like now: while it stands, nothing has been committed to the catalog.
struct CatalogStamp {
    std::string directory;
    struct File {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtime = 0;
        friend bool operator==(const File&, const File&) = default;
    } db, wal;
    friend bool operator==(const CatalogStamp&, const CatalogStamp&) = default;

    static File of(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return {};
        return {true, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
};

template <class Answer>
class ClassAnswers {
public:
    // The answer for clsid: find(clsid) when nothing is kept for it under the current stamp. No answer (and
    // none kept) when the machine has no catalog: nothing is configured, and none is made.
    template <class Find>
    std::optional<Answer> lookUp(REFCLSID clsid, Find&& find) {
        CatalogStamp now;
        try {
            now.directory = machine::directory();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        now.db = CatalogStamp::of(now.directory + "/catalog.db");
        if (!now.db.exists) return std::nullopt;
        now.wal = CatalogStamp::of(now.directory + "/catalog.db-wal");
        {
            std::lock_guard lock(mutex_);
            if (!(now == stamp_)) {
                answers_.clear();
                stamp_ = now;
            }
            if (auto it = answers_.find(clsid); it != answers_.end()) return it->second;
        }
        std::optional<Answer> answer = find(clsid);
        std::lock_guard lock(mutex_);
        if (now == stamp_) answers_[clsid] = answer;
        return answer;
    }

private:
    std::mutex mutex_;
    CatalogStamp stamp_;
    std::map<CLSID, std::optional<Answer>> answers_;
};

}  // namespace trellis::complus
