/*
 * Answers each path question with a single system call, so any failure, such as a parent folder
 * that may not be searched, reads as no.
 */
#include "MiratCore/Foundation/FileManager.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace mirat {

bool FileManager::isWritable(const std::string& path) const { return ::access(path.c_str(), W_OK) == 0; }

bool FileManager::exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

const FileManager& FileManager::standard() {
    static const FileManager manager;
    return manager;
}

}  // namespace mirat
