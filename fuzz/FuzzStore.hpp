#pragma once
// A fresh store folder for a fuzz target, made once per process, so store readers can be fed files.
#include <stdlib.h>

#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"

namespace fuzzing {

inline const std::string& storeFolder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velko-fuzz-XXXXXX";
        std::string made = ::mkdtemp(tmpl);
        ::setenv("VELMIRAT_STORE_DIR", made.c_str(), 1);
        mirat::MiratStore::resetFolderForTesting();
        return made;
    }();
    return dir;
}

}  // namespace fuzzing
