// Lookup in the built-in page files.
#include "page_files.h"

namespace host::live {

const PageFile* FindPageFile(std::string_view path) noexcept {
    for (std::size_t i = 0; i < kPageFileCount; ++i)
        if (path == kPageFiles[i].path) return &kPageFiles[i];
    return nullptr;
}

}  // namespace host::live
