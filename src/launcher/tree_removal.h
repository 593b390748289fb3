// Removing a directory tree bottom-up, whatever the length of its paths,
// without ever entering a reparse point.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The longest path a "\\?\" name can have, and the deepest tree that fits it.
constexpr std::size_t tree_path_capacity = 32768;
constexpr std::size_t tree_depth_capacity = 2048;

// One removal's working state: the path being visited and one open search
// per level. Each thread that removes trees has one of its own.
struct tree_walk {
    wchar_t path[tree_path_capacity];
    std::size_t length;
    HANDLE searches[tree_depth_capacity];
    std::uint16_t level_lengths[tree_depth_capacity];
    WIN32_FIND_DATAW found;
};

bool remove_directory_tree(tree_walk &walk, const wchar_t *directory);
