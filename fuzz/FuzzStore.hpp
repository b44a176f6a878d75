#pragma once
// A fresh store folder for a fuzz target, made once per process and removed at its exit, so store
// readers can be fed files.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"

namespace fuzzing {

inline const std::string& storeFolder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velko-fuzz-XXXXXX";
        std::string made = ::mkdtemp(tmpl);
        ::setenv("VELMIRAT_STORE_DIR", made.c_str(), 1);
        mirat::MiratStore::resetFolderForTesting();
        // libFuzzer ends a timed run through exit(): leave no folder behind. The name is kept apart
        // from `dir`, which is destroyed before this handler runs.
        static char kept[sizeof tmpl];
        std::memcpy(kept, tmpl, sizeof tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return made;
    }();
    return dir;
}

}  // namespace fuzzing
