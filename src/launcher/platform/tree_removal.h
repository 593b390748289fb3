// Removing a directory tree bottom-up by handle: every directory is opened
// once, checked and listed on that handle, and every entry is opened
// relative to it as itself and deleted on its own handle, so nothing put in
// a name's place between a look and an act (a junction, a link) is followed.
#pragma once

#include "platform/owned_handle.h"

#include <windows.h>

#include <atomic>
#include <cstddef>

// The longest path a "\\?\" name can have, and the deepest tree the walk holds.
constexpr std::size_t tree_path_capacity = 32768;
constexpr std::size_t tree_depth_capacity = 2048;

// One removal's working state: the root's path, one open directory per
// level, and the listing's entry. Each thread that removes trees has one of
// its own.
struct tree_walk {
    wchar_t path[tree_path_capacity];
    owned_handle directories[tree_depth_capacity];  // each closed as the walk leaves its level
    alignas(8) unsigned char entry[4096];
    // When set, looked at before each entry: the walk stops where it is.
    const std::atomic<bool> *stop = nullptr;
    // When set, asked about a file the system refuses to delete because it
    // is mapped as an image (a program file or DLL that runs, or did a
    // moment ago): true lets it stay, and neither it nor the folders that
    // hold it count against the removal.
    bool (*image_may_stay)(HANDLE file) = nullptr;
    // Per level: whether something below it was let stay.
    bool kept[tree_depth_capacity];
};

// Whether the whole tree went, but for what image_may_stay let stay; one
// that is already gone counts as removed.
bool remove_directory_tree(tree_walk &walk, const wchar_t *directory);
