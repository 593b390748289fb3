// Path templates: "{NAME}" stands for a value known only at run time.
#pragma once

#include <cstddef>

bool expand_path_template(wchar_t *output, const wchar_t *path_template, std::size_t capacity);
