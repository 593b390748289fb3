// The product a launcher belongs to, fixed when it is built: each launcher
// links its own definitions (generated from its build's identity); a program
// that links none gets Quillark's.
#pragma once

extern const wchar_t company_name[];
extern const wchar_t product_name[];
extern const wchar_t product_version[];

// The target folder's path template, and whether it names one folder per
// version (no {PID}, no {TIME}) rather than one per run.
extern const wchar_t target_template[];
extern const bool cached_mode;
