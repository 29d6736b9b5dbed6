// The page's files, built into the program (see embed_page.cmake): the only
// things the server sends that are not made at run time. Nothing is read
// from disk.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::live {

struct PageFile {
    const char* path;  // the URL path: "/" for the page, "/page.js", ...
    const char* contentType;
    std::string_view bytes;
};

// Null when no built-in file has that path.
const PageFile* FindPageFile(std::string_view path) noexcept;

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

}  // namespace host::live
